#pragma once

// A TLS stream for the relay's many long-lived connections: OpenSSL reads and
// writes the socket itself, and the stream only waits for the socket to become
// ready when OpenSSL asks for it.
//
// Asio's ssl::stream keeps two 17 kB record buffers and a 2 x 17 kB BIO pair
// for every connection whether or not anything is in flight, and copies every
// record through them. Here an idle connection holds the SSL object only
// (record buffers are given back between records, SSL_MODE_RELEASE_BUFFERS),
// and a frame costs one read and one write system call.
//
// It models Asio's AsyncReadStream / AsyncWriteStream, so Beast's HTTP and
// WebSocket code runs over it unchanged. Operations complete through the
// socket's executor, never inside the call that starts them.

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace brimvale::relay {

class TLSStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type;
  using error_code = boost::system::error_code;

  // Takes the connected socket; the handshake is still to be made (server side).
  TLSStream(socket_type socket, boost::asio::ssl::context& context);
  ~TLSStream();
  TLSStream(TLSStream&& other) noexcept;
  TLSStream& operator=(TLSStream&&) = delete;
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  socket_type& lowest_layer() noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_; }

  // One OpenSSL call; > 0 is the bytes moved (or done, for the handshake and the
  // shutdown), <= 0 a failure whose SSL_get_error() says what to wait for.
  enum class Call { handshake, read, write, shutdown };

  template <class Token>
  auto async_handshake(Token&& token) {
    return start(Call::handshake, nullptr, 0, std::forward<Token>(token));
  }

  // Sends close_notify; the connection is done for the relay once it left, so
  // the peer's answer is not waited for.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start(Call::shutdown, nullptr, 0, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // Reading fills the first non-empty buffer, as read_some may.
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0)
        return start(Call::read, buffer.data(), buffer.size(), std::forward<Token>(token));
    }
    return start(Call::read, nullptr, 0, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // A WebSocket frame comes as header + payload: gathered into one record and
    // one system call instead of two.
    const auto begin = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    std::size_t count = 0;
    boost::asio::const_buffer single;
    for (auto it = begin; it != end; ++it) {
      const boost::asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      if (count++ == 0) single = buffer;
    }
    if (count <= 1) return start(Call::write, single.data(), single.size(), std::forward<Token>(token));
    gathered_.resize(std::min(boost::asio::buffer_size(buffers), maxRecord));
    gathered_.resize(boost::asio::buffer_copy(boost::asio::buffer(gathered_), buffers));
    return start(Call::write, gathered_.data(), gathered_.size(), std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t maxRecord = 16384;

  // The outcome of one OpenSSL call: done (with bytes or an error), or wait for
  // the socket to become readable or writable.
  enum class Next { done, waitRead, waitWrite };
  Next perform(Call call, const void* data, std::size_t size, error_code& ec, std::size_t& bytes);
  // True when a read could only get its bytes from the socket: the connection is
  // set up and OpenSSL holds no record bytes. OpenSSL reads ahead as much as the
  // socket has, so the socket is then (nearly always) empty too.
  bool drained() const;
  void released(Call call);

  template <class Token>
  auto start(Call call, const void* data, std::size_t size, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(Operation{this, call, data, size},
                                                                            token, socket_);
  }

  struct Operation {
    TLSStream* stream;
    Call call;
    const void* data;
    std::size_t size;
    bool started = false;
    bool finished = false;
    error_code result{};
    std::size_t bytes = 0;

    template <class Self>
    void operator()(Self& self, error_code waited = {}) {
      if (finished) {
        stream->released(call);
        self.complete(result, bytes);
        return;
      }
      const bool first = !std::exchange(started, true);
      Next next = Next::done;
      if (waited) {
        result = waited;
      } else if (size == 0 && (call == Call::read || call == Call::write)) {
        // Nothing to move: done at once, as for any stream.
      } else if (first && call == Call::read && stream->drained()) {
        // A read now would nearly always fail with EAGAIN: a system call per
        // frame for nothing. Waiting first loses nothing, since a wait for a
        // readable socket completes at once when bytes are already there.
        next = Next::waitRead;
      } else {
        next = stream->perform(call, data, size, result, bytes);
      }
      switch (next) {
        case Next::waitRead:
          stream->socket_.async_wait(socket_type::wait_read, std::move(self));
          return;
        case Next::waitWrite:
          stream->socket_.async_wait(socket_type::wait_write, std::move(self));
          return;
        case Next::done:
          break;
      }
      finished = true;
      if (first) {
        boost::asio::post(std::move(self));
        return;
      }
      stream->released(call);
      self.complete(result, bytes);
    }
  };

  socket_type socket_;
  SSL* ssl_ = nullptr;
  // A multi-buffer write's bytes while it is in flight; empty otherwise.
  std::string gathered_;
};

// OpenSSL sizes its buffer for the client's first handshake message by the
// length the message's header claims, up to 128 KiB, before the message arrives:
// a client that claims the most and never sends the rest holds that for the
// whole handshake timeout. This waits for the first record's header and the
// message's header (peeking, so OpenSSL still reads them) and answers false when
// the connection ended first or its ClientHello claims more than `limit` bytes
// or does not start in its first record. Real ClientHellos are a few kB.
// Completes with the answer (signature void(bool)) on the socket's executor.
void checkClientHello(boost::asio::ip::tcp::socket& socket, std::size_t limit,
                      std::function<void(bool)> handler);

template <class Token>
auto async_check_client_hello(boost::asio::ip::tcp::socket& socket, std::size_t limit, Token&& token) {
  return boost::asio::async_initiate<Token, void(bool)>(
      [&socket, limit](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        checkClientHello(socket, limit, [held](bool fits) { std::move (*held)(fits); });
      },
      token);
}

// Beast's WebSocket ends a connection through these (found by argument lookup):
// close_notify, then the socket is closed.
void teardown(boost::beast::role_type role, TLSStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, TLSStream& stream, Handler&& handler) {
  stream.async_shutdown(
      [&stream, handler = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t) mutable {
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
        // A peer that hung up first is a finished connection, not a failure.
        if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
            ec == boost::asio::error::broken_pipe)
          ec = {};
        std::move(handler)(ec);
      });
}

}  // namespace brimvale::relay
