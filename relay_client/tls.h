#pragma once

// Connection set-up shared by the HTTPS calls and the WebSocket (internal header).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brimvale::relay_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TLSStream = asio::ssl::stream<tcp::socket>;

// Where a relay URL points: the name to resolve and verify, the port, and the
// value of the HTTP Host header.
struct Target {
  std::string host;        // without IPv6 brackets
  std::string port;        // decimal; 443 when the URL has none
  std::string hostHeader;  // as the URL spells it, with the port when one was given
  bool isAddress = false;  // an IP literal: no SNI, verified against the certificate's IP entries
};
Target targetOf(const boost::urls::url& url);

// A client context: TLS 1.2 or later, the system trust store, peer verification on.
std::shared_ptr<asio::ssl::context> makeClientContext();

// Turns on host name (or IP) verification for this connection and sets SNI.
// Throws boost::system::system_error when OpenSSL refuses the name.
void prepareTLS(TLSStream& stream, const Target& target);

// How relay host names are looked up: calls `done` once, on `executor`, with the
// addresses or the failure. The system lookup (Asio's resolver) runs getaddrinfo on
// a helper thread that nothing can interrupt once it has started; its answer then
// arrives however late it is. Tests put a slow lookup here.
using ResolveDone = std::function<void(boost::system::error_code, tcp::resolver::results_type)>;
using Resolve = std::function<void(const asio::any_io_executor& executor, const std::string& host,
                                   const std::string& port, ResolveDone done)>;
Resolve& relayResolve();
void systemResolve(const asio::any_io_executor& executor, const std::string& host, const std::string& port,
                   ResolveDone done);

// One connection attempt: an HTTPS call, or the opening of a WebSocket. Once the
// attempt has ended (its deadline passed, the socket was closed, the caller gave
// up), no further step of it starts: a step that completes late is dropped, and
// the name lookup, which cannot be interrupted, is no longer waited for. Whoever
// ends the attempt also closes its socket, which ends a connect or a handshake in
// progress. Belongs to one single-threaded executor.
class Attempt {
 public:
  explicit Attempt(const asio::any_io_executor& executor);
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Ends the attempt; the first reason counts. Wakes a lookup wait at once.
  void end(boost::system::error_code reason);
  [[nodiscard]] bool ended() const { return state_->ended; }
  [[nodiscard]] boost::system::error_code reason() const { return state_->reason; }

  // Resolves, connects and runs the TLS handshake, checking after every step that
  // the attempt still stands. Returns the first error, or the reason it ended.
  // A cancelled awaiting coroutine ends the attempt with operation_aborted.
  asio::awaitable<boost::system::error_code> connectTLS(TLSStream& stream, const Target& target);

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // never expires; cancel() wakes the lookup wait
    bool ended = false;
    boost::system::error_code reason;
  };
  asio::awaitable<boost::system::error_code> resolve(const Target& target,
                                                     tcp::resolver::results_type& endpoints);

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// A one-shot watchdog: after `after`, unless cancelled, runs `onExpiry` once and
// remembers that it fired. The callback runs on the timer's executor.
class Watchdog {
 public:
  explicit Watchdog(const asio::any_io_executor& executor);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::chrono::nanoseconds after, std::function<void()> onExpiry);
  void cancel();
  [[nodiscard]] bool fired() const { return state_->fired; }

 private:
  // Shared with the pending wait: a handler already queued when the watchdog is
  // cancelled or destroyed must see that and leave the callback alone.
  struct State {
    bool fired = false;
    bool cancelled = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brimvale::relay_detail
