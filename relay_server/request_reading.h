#pragma once

// How the server turns one HTTP request read off a connection into the input
// of the request rules (api.h). Kept apart from the networking so that the
// fuzz target reads requests exactly as the server does.

#include <boost/beast/http.hpp>
#include <cstddef>
#include <optional>

#include "relay_server/api.h"

namespace brimvale::relay {

using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;

using HTTPRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the server's limits on header and body sizes.
void limitSizes(HTTPRequestParser& parser);

// The most a connection's read buffer may hold: one request's header and body
// at their limits and a little more. Beast's parser stops at those limits, but
// a chunked body's size lines and trailers count towards neither.
std::size_t readBufferLimit();

// The answer owed for a request whose header was read but whose body is framed
// in a way the relay does not read (chunked: its clients send Content-Length);
// none when the body can be read.
std::optional<int> refusedFraming(const HTTPRequestParser& parser);

// The answer owed for a request that could not be read: 413 or 431 past a
// limit, 400 when malformed; none when nobody is left to answer (end of
// stream, a timeout, a transport failure).
std::optional<int> readFailureStatus(const boost::system::error_code& error);

// The value of the first header field `name`; absent when the request has none.
std::optional<std::string_view> header(const HTTPRequest& request, std::string_view name);

// The request as the rules see it: views into `message`, which must outlive it.
Request requestOf(const HTTPRequest& message);

}  // namespace brimvale::relay
