#include "relay_client/tls.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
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

void systemResolve(const asio::any_io_executor& executor, const std::string& host, const std::string& port,
                   ResolveDone done) {
  // The resolver lives as long as its lookup, which may outlast the attempt.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(host, port,
                          [resolver, done = std::move(done)](const boost::system::error_code& error,
                                                             tcp::resolver::results_type endpoints) {
                            done(error, std::move(endpoints));
                          });
}

Resolve& relayResolve() {
  static Resolve resolve = systemResolve;
  return resolve;
}

Attempt::Attempt(const asio::any_io_executor& executor)
    : executor_(executor), state_(std::make_shared<State>(executor)) {}

void Attempt::end(boost::system::error_code reason) {
  if (state_->ended) return;
  state_->ended = true;
  state_->reason = reason;
  state_->wake.cancel();
}

asio::awaitable<boost::system::error_code> Attempt::resolve(const Target& target,
                                                            tcp::resolver::results_type& endpoints) {
  struct Answer {
    bool arrived = false;
    boost::system::error_code error;
    tcp::resolver::results_type endpoints;
  };
  auto answer = std::make_shared<Answer>();
  relayResolve()(executor_, target.host, target.port,
                 [answer, weak = std::weak_ptr<State>(state_)](boost::system::error_code error,
                                                               tcp::resolver::results_type found) {
                   answer->arrived = true;
                   answer->error = error;
                   answer->endpoints = std::move(found);
                   if (auto state = weak.lock()) state->wake.cancel();
                 });
  // Checked before every wait: the answer may come at once, and nothing runs
  // between the check and the wait on this single-threaded executor.
  while (!answer->arrived && !state_->ended) {
    auto [ignored] = co_await state_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      end(asio::error::operation_aborted);
    }
  }
  if (state_->ended) co_return state_->reason;  // a late answer is dropped with `answer`
  endpoints = std::move(answer->endpoints);
  co_return answer->error;
}

asio::awaitable<boost::system::error_code> Attempt::connectTLS(TLSStream& stream, const Target& target) {
  auto token = asio::as_tuple(asio::use_awaitable);
  tcp::resolver::results_type endpoints;
  if (auto error = co_await resolve(target, endpoints)) co_return error;
  auto [connectError, endpoint] = co_await asio::async_connect(stream.next_layer(), endpoints, token);
  (void)endpoint;
  if (state_->ended) co_return state_->reason;
  if (connectError) co_return connectError;
  // Requests and replies are single small frames each way; none may wait for the
  // acknowledgement of the one before it.
  boost::system::error_code ignored;
  stream.next_layer().set_option(tcp::no_delay(true), ignored);
  auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, token);
  if (state_->ended) co_return state_->reason;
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
