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

// Resolves, connects and runs the TLS handshake. Returns the first error.
asio::awaitable<boost::system::error_code> connectTLS(TLSStream& stream, tcp::resolver& resolver,
                                                      const Target& target);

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
