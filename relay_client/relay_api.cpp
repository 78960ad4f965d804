#include "relay_client/relay_api.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <optional>

#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/json.h"
#include "relay_client/timeouts.h"
#include "relay_client/tls.h"

namespace brimvale::RelayAPI {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using relay_detail::TLSStream;

// Answers to registration calls are small; anything larger is not a relay answer.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

// Everything one call owns. Shared with the watchdog, whose expiry tears the
// connection down from outside the coroutine.
struct Call {
  explicit Call(const asio::any_io_executor& executor)
      : context(relay_detail::makeClientContext()),
        attempt(executor),
        stream(executor, *context),
        watchdog(executor) {}

  // Nothing of the call goes on after this: no later step starts, and the one in
  // progress fails now.
  void abort(boost::system::error_code reason) {
    attempt.end(reason);
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }

  std::shared_ptr<asio::ssl::context> context;
  relay_detail::Attempt attempt;
  TLSStream stream;
  relay_detail::Watchdog watchdog;
};

[[noreturn]] void throwTransport(const Call& call, boost::system::error_code error) {
  if (call.watchdog.fired()) error = asio::error::timed_out;
  throw boost::system::system_error(error);
}

// True for a failure to read the answer as HTTP once bytes have arrived. A peer
// that closes before answering, or in the middle of an answer, is a transport
// failure instead.
bool isNotHTTP(const boost::system::error_code& error) {
  if (error.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return error != http::error::end_of_stream && error != http::error::partial_message;
}

bool isSuccess(unsigned status) {
  return status >= 200 && status <= 299;
}

// An interim answer (100 Continue, 103 Early Hints, ...) comes before the final
// one on the same connection. 101 is not interim here: it switches protocols,
// which these calls never ask for, so it ends the call like any other status.
bool isInterim(unsigned status) {
  return status >= 100 && status <= 199 && status != 101;
}

}  // namespace

asio::awaitable<std::string> request(std::string relay, std::string path, std::string method,
                                     std::string token, std::optional<std::string> routeToken, Body body) {
  // Tokens go into header lines as they stand: refused before anything is sent.
  requireHeaderToken(token);
  if (routeToken && !routeToken->empty()) requireHeaderToken(*routeToken);
  const boost::urls::url url = Endpoint::url(relay, path, false);
  const relay_detail::Target target = relay_detail::targetOf(url);

  http::request<http::string_body> message;
  message.version(11);
  message.method_string(method);
  message.target(std::string_view(url.encoded_target()));
  message.set(http::field::host, target.hostHeader);
  message.set(http::field::authorization, "Bearer " + token);
  if (routeToken) message.set("X-Brimvale-Route", *routeToken);
  // One connection per call; the relay may close it after answering.
  message.set(http::field::connection, "close");
  if (method != "DELETE") {
    boost::json::object object;
    for (const auto& [key, value] : body) object[key] = value;
    message.set(http::field::content_type, "application/json");
    message.body() = json::serialize(object);
    message.prepare_payload();
  }

  const auto executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<Call>(executor);
  relay_detail::prepareTLS(call->stream, target);
  call->watchdog.arm(relayTimeouts().request, [weak = std::weak_ptr<Call>(call)] {
    if (auto alive = weak.lock()) alive->abort(asio::error::timed_out);
  });

  auto token_ = asio::as_tuple(asio::use_awaitable);
  if (auto error = co_await call->attempt.connectTLS(call->stream, target)) {
    throwTransport(*call, error);
  }
  if (auto [error, written] = co_await http::async_write(call->stream, message, token_); error) {
    (void)written;
    throwTransport(*call, error);
  }

  // Answers are read until the final one; the call's deadline bounds them all.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  boost::system::error_code readError;
  do {
    parser.emplace();
    parser->body_limit(kBodyLimit);
    auto [error, read] = co_await http::async_read(call->stream, buffer, *parser, token_);
    (void)read;
    readError = error;
    if (readError == asio::ssl::error::stream_truncated && parser->is_header_done() && parser->need_eof()) {
      // A body delimited by the end of the connection, ended without a TLS close_notify.
      boost::system::error_code eofError;
      parser->put_eof(eofError);
      readError = eofError;
    }
  } while (!readError && isInterim(parser->get().result_int()));
  call->watchdog.cancel();
  if (readError) {
    if (call->watchdog.fired()) throwTransport(*call, readError);
    if (isNotHTTP(readError)) fail(ProtocolError::Code::unavailable);
    throwTransport(*call, readError);
  }
  call->abort(asio::error::operation_aborted);

  auto response = parser->release();
  const unsigned status = response.result_int();
  if (!isSuccess(status)) throw RelayError(static_cast<int>(status));
  co_return std::move(response.body());
}

Body enrollmentBody(const AgentCredentials& credentials) {
  return Body{
      {"deviceID", credentials.pairing.deviceID},
      {"agentTokenHash", DeviceCrypto::tokenHash(credentials.agentToken)},
      {"pairTokenHash", DeviceCrypto::tokenHash(credentials.pairing.pairToken)},
      {"pairExpiresAt", std::to_string(credentials.pairing.expiresAt)},
  };
}

asio::awaitable<std::string> enrollPublic(AgentCredentials credentials) {
  Body body = enrollmentBody(credentials);
  // The call is built before the co_await: g++ 12 mishandles temporaries in its operand.
  auto call = request(credentials.pairing.relay, std::string("/v1/enroll"), std::string("POST"),
                      credentials.agentToken, std::nullopt, std::move(body));
  const std::string answer = co_await std::move(call);
  const boost::json::value value = json::parse(answer);
  std::string routeToken = json::requiredString(json::asObject(value, "enrollment answer"), "routeToken");
  const bool wellFormed =
      routeToken.size() == 43 && std::all_of(routeToken.begin(), routeToken.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
      });
  if (!wellFormed) fail(ProtocolError::Code::invalidMessage);
  co_return routeToken;
}

asio::awaitable<void> enroll(AgentCredentials credentials, std::string enrollmentToken) {
  Body body = enrollmentBody(credentials);
  auto call = request(credentials.pairing.relay, std::string("/v1/devices"), std::string("POST"),
                      std::move(enrollmentToken), std::nullopt, std::move(body));
  co_await std::move(call);
}

asio::awaitable<void> claim(ControllerCredentials credentials) {
  Body body{{"controllerTokenHash", DeviceCrypto::tokenHash(credentials.token)}};
  auto call = request(credentials.pairing.relay, "/v1/devices/" + credentials.pairing.deviceID + "/claim",
                      std::string("POST"), credentials.pairing.pairToken, credentials.pairing.routeToken,
                      std::move(body));
  co_await std::move(call);
}

}  // namespace brimvale::RelayAPI
