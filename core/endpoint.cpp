#include "core/endpoint.h"

#include <boost/url/parse.hpp>

#include "core/protocol.h"

namespace brimvale::Endpoint {

namespace {
[[noreturn]] void refuse() {
  fail(ProtocolError::Code::insecureEndpoint);
}
}  // namespace

boost::urls::url validate(std::string_view relay) {
  // parse_uri keeps a fragment so that it can be refused below; a text that is
  // not a URI at all (spaces, no scheme, bad percent-encoding) fails here.
  const auto parsed = boost::urls::parse_uri(relay);
  if (!parsed) refuse();
  const boost::urls::url_view& url = *parsed;
  // Compared as written: "HTTPS" is not accepted.
  if (!url.has_scheme() || url.scheme() != "https") refuse();
  if (!url.has_authority() || url.encoded_host().empty()) refuse();
  // Each part must be entirely absent; "https://@host", "https://host?" and
  // "https://host#" carry an empty part and are refused too.
  if (url.has_userinfo() || url.has_password() || url.has_query() || url.has_fragment()) refuse();
  const auto path = url.encoded_path();
  if (!path.empty() && path != "/") refuse();
  return boost::urls::url(url);
}

boost::urls::url url(std::string_view relay, std::string_view path, bool websocket) {
  boost::urls::url result = validate(relay);
  // A path beside a host must be absolute; an empty one leaves the bare origin.
  if (!path.empty() && path.front() != '/') refuse();
  try {
    // set_path percent-encodes what a path cannot hold literally ("?", "#", spaces).
    result.set_path(path);
    if (websocket) result.set_scheme("wss");
  } catch (const std::exception&) {
    refuse();
  }
  return result;
}

}  // namespace brimvale::Endpoint
