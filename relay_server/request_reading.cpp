/*
 * Applies the relay's size limits to Beast's parser and turns what comes out of it into a status
 * code or the Request the rules decide on. The server sets the limits before reading, checks the
 * framing once the header is in and only then reads the body. A failed read goes to
 * readFailureStatus, a whole message to requestOf.
 */
#include "relay_server/request_reading.h"

#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>

namespace brimvale::relay {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t headerLimit = 8192;
constexpr std::size_t bodyLimit = 16384;
// Room for the end of one request and the start of the next in one read.
constexpr std::size_t readMargin = 4096;

}  // namespace

std::optional<std::string_view> header(const HTTPRequest& request, std::string_view name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

void limitSizes(HTTPRequestParser& parser) {
  parser.header_limit(headerLimit);
  parser.body_limit(bodyLimit);
}

std::size_t readBufferLimit() {
  return headerLimit + bodyLimit + readMargin;
}

std::optional<int> refusedFraming(const HTTPRequestParser& parser) {
  if (parser.chunked()) return 411;
  return std::nullopt;
}

std::optional<int> readFailureStatus(const boost::system::error_code& error) {
  if (error == http::error::body_limit) return 413;
  if (error == http::error::header_limit) return 431;
  // Beast's HTTP errors share one category, obtained here through one of its members. The two size
  // limits belong to it as well, so they are tested first; otherwise they would answer 400.
  const bool malformed = error.category() == http::make_error_code(http::error::bad_target).category() &&
                         error != http::error::end_of_stream && error != http::error::partial_message;
  if (malformed) return 400;
  return std::nullopt;
}

Request requestOf(const HTTPRequest& message) {
  Request request;
  request.method = std::string_view(message.method_string().data(), message.method_string().size());
  request.target = std::string_view(message.target().data(), message.target().size());
  request.authorization = header(message, "Authorization");
  request.route = header(message, "X-Brimvale-Route");
  request.body = message.body();
  request.websocketUpgrade = boost::beast::websocket::is_upgrade(message);
  request.protocols = header(message, "Sec-WebSocket-Protocol");
  // header() yields only the first field of a name, so a repeated one is reported separately.
  request.protocolsRepeated = message.count(http::field::sec_websocket_protocol) > 1;
  return request;
}

}  // namespace brimvale::relay
