#pragma once

// A TLS server on 127.0.0.1 (port chosen by the system) whose behaviour each test
// scripts, plus a driver that runs a client coroutine to completion on the same
// single-threaded io_context.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/relay_client/test_pki.h"

namespace brimvale::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ServerStream = asio::ssl::stream<tcp::socket>;
using ServerHandler = std::function<asio::awaitable<void>(ServerStream)>;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class TLSServer {
 public:
  TLSServer(asio::io_context& io, const Identity& identity, ServerHandler handler)
      : io_(io),
        context_(asio::ssl::context::tls_server),
        acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        handler_(std::move(handler)) {
    context_.use_certificate_chain(asio::buffer(identity.certificatePEM));
    context_.use_private_key(asio::buffer(identity.keyPEM), asio::ssl::context::pem);
    asio::co_spawn(io_, acceptLoop(), asio::detached);
  }

  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] int handshakes() const { return *handshakes_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(io_, session(ServerStream(std::move(socket), context_), handler_, handshakes_),
                     asio::detached);
    }
  }

  static asio::awaitable<void> session(ServerStream stream, ServerHandler handler,
                                       std::shared_ptr<int> handshakes) {
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (error) co_return;
    ++*handshakes;
    try {
      co_await handler(std::move(stream));
    } catch (const std::exception&) {
      // A misbehaving client only ends its own session.
    }
  }

  asio::io_context& io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  ServerHandler handler_;
  std::shared_ptr<int> handshakes_ = std::make_shared<int>(0);
};

// Runs handlers until `done`. A context that ran out of work stops and must be
// restarted before it runs anything again.
inline void drive(asio::io_context& io, const bool& done) {
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
}

// Runs `work` on `io` until it finishes; returns its value or rethrows its exception.
template <class T>
T runClient(asio::io_context& io, asio::awaitable<T> work) {
  std::exception_ptr failure;
  std::optional<T> value;
  bool done = false;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value.emplace(std::move(v));
    done = true;
  });
  drive(io, done);
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void runClient(asio::io_context& io, asio::awaitable<void> work) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  drive(io, done);
  if (failure) std::rethrow_exception(failure);
}

// Runs the context for a little while longer, so that server sessions can finish.
inline void settle(asio::io_context& io, std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
  io.restart();
  io.run_for(period);
  io.restart();
}

}  // namespace brimvale::test
