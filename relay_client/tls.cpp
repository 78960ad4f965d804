#include "relay_client/tls.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_client/timeouts.h"

namespace brimvale {

RelayTimeouts& relayTimeouts() {
  static RelayTimeouts timeouts;
  return timeouts;
}

namespace relay_detail {

Target targetOf(const boost::urls::url& url) {
  Target target;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = url.host_ipv4_address().to_string();
      target.isAddress = true;
      break;
    case boost::urls::host_type::ipv6:
      target.host = url.host_ipv6_address().to_string();
      target.isAddress = true;
      break;
    default:
      target.host = url.host();
      break;
  }
  target.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : std::string("443");
  target.hostHeader = std::string(url.encoded_host_and_port());
  return target;
}

std::shared_ptr<asio::ssl::context> makeClientContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  context->set_default_verify_paths();
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

void prepareTLS(TLSStream& stream, const Target& target) {
  // verify_peer alone checks the chain but not whose certificate it is.
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
  // SNI carries host names only; an IP literal must not be sent as a server name.
  // SSL_set_tlsext_host_name, spelled out: the macro hides a C-style cast.
  if (!target.isAddress && SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                                    TLSEXT_NAMETYPE_host_name, const_cast<char*>(target.host.c_str())) != 1) {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
  }
}

asio::awaitable<boost::system::error_code> connectTLS(TLSStream& stream, tcp::resolver& resolver,
                                                      const Target& target) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(target.host, target.port, token);
  if (resolveError) co_return resolveError;
  auto [connectError, endpoint] = co_await asio::async_connect(stream.next_layer(), endpoints, token);
  (void)endpoint;
  if (connectError) co_return connectError;
  auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, token);
  co_return handshakeError;
}

Watchdog::Watchdog(const asio::any_io_executor& executor) : timer_(executor) {}

Watchdog::~Watchdog() {
  cancel();
}

void Watchdog::arm(std::chrono::nanoseconds after, std::function<void()> onExpiry) {
  state_->cancelled = true;  // a wait armed earlier must not fire any more
  state_ = std::make_shared<State>();
  timer_.expires_after(after);
  timer_.async_wait([state = state_, onExpiry = std::move(onExpiry)](const boost::system::error_code& error) {
    if (error || state->cancelled) return;
    state->fired = true;
    onExpiry();
  });
}

void Watchdog::cancel() {
  state_->cancelled = true;
  timer_.cancel();
}

}  // namespace relay_detail
}  // namespace brimvale
