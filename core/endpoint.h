#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

namespace brimvale::Endpoint {

// Accepts a bare HTTPS origin (port allowed) and returns it parsed; anything else
// throws ProtocolError(insecureEndpoint).
boost::urls::url validate(std::string_view relay);

// The relay URL for `path` (must begin with "/"), with scheme wss when `websocket`.
boost::urls::url url(std::string_view relay, std::string_view path, bool websocket);

}  // namespace brimvale::Endpoint
