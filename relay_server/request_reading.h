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

// The answer owed for a request that could not be read: 413 or 431 past a
// limit, 400 when malformed; none when nobody is left to answer (end of
// stream, a timeout, a transport failure).
std::optional<int> readFailureStatus(const boost::system::error_code& error);

// The value of the first header field `name`; absent when the request has none.
std::optional<std::string_view> header(const HTTPRequest& request, std::string_view name);

// The request as the rules see it: views into `message`, which must outlive it.
Request requestOf(const HTTPRequest& message);

}  // namespace brimvale::relay
