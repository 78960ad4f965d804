/*
 * Pins down which relay strings Endpoint accepts as origins and how it turns one into a request
 * URL. Literal strings go in, and either a parsed URL comes back or a ProtocolError carrying
 * insecureEndpoint is thrown, so both the verdict and its code are compared. The URL builder is
 * held to the same origin rule as the validator, so a caller of Endpoint::url needs no earlier
 * validate call.
 */
#include "core/endpoint.h"

#include <gtest/gtest.h>

#include "core/protocol.h"

namespace brimvale {
namespace {

// Turns validate's return-or-throw into a bool, so one table can hold good and bad relays. A
// refusal with a different code fails the test here, and an exception of another type is not
// caught at all, so it cannot pass for a plain refusal.
bool accepted(std::string_view relay) {
  try {
    Endpoint::validate(relay);
    return true;
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.code(), ProtocolError::Code::insecureEndpoint) << relay;
    return false;
  }
}

TEST(EndpointValidate, AcceptsOnlyBareHTTPSOrigins) {
  struct Case {
    const char* relay;
    bool accepted;
  };
  const Case cases[] = {
      {"https://relay.example.com", true},
      {"https://relay.example.com/", true},
      {"https://relay.example.com:8443", true},
      {"https://relay.example.com:8443/", true},
      {"https://127.0.0.1:1", true},
      {"https://[::1]:443", true},
      {"http://relay.example.com", false},
      {"HTTPS://relay.example.com", false},
      {"Https://relay.example.com", false},
      {"wss://relay.example.com", false},
      {"https://relay.example.com/v1", false},
      {"https://relay.example.com//", false},
      {"https://user@relay.example.com", false},
      {"https://user:pw@relay.example.com", false},
      {"https://:pw@relay.example.com", false},
      {"https://@relay.example.com", false},
      {"https://relay.example.com?", false},
      {"https://relay.example.com?a=b", false},
      {"https://relay.example.com/?", false},
      {"https://relay.example.com#", false},
      {"https://relay.example.com#top", false},
      {"https://", false},
      {"https:///path", false},
      {"https:relay.example.com", false},
      {"https://:443", false},
      {"relay.example.com", false},
      {"//relay.example.com", false},
      {"", false},
      {" https://relay.example.com", false},  // callers trim; this rule does not
      {"https://relay.example.com ", false},
      {"https://relay example.com", false},
      {"https://relay.example.com%", false},
      {"https://re\xfflay.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.relay), c.accepted) << c.relay;
}

TEST(EndpointValidate, ReturnsTheParsedOrigin) {
  const auto url = Endpoint::validate("https://relay.example.com:8443/");
  EXPECT_EQ(url.host(), "relay.example.com");
  EXPECT_EQ(url.port_number(), 8443);
  EXPECT_EQ(url.buffer(), "https://relay.example.com:8443/");
}

TEST(EndpointURL, ReplacesThePathAndOptionallyTheScheme) {
  EXPECT_EQ(Endpoint::url("https://relay.example.com:8443", "/v1/devices/x/agent", true).buffer(),
            "wss://relay.example.com:8443/v1/devices/x/agent");
  // The origin's own trailing slash is replaced by the path, so the result has no double slash.
  EXPECT_EQ(Endpoint::url("https://relay.example.com/", "/v1/enroll", false).buffer(),
            "https://relay.example.com/v1/enroll");
  // Characters a path cannot hold literally are escaped, never read as a query or fragment.
  const auto escaped = Endpoint::url("https://relay.example.com", "/a b?c#d", false);
  EXPECT_FALSE(escaped.has_query());
  EXPECT_FALSE(escaped.has_fragment());
  // Compared with the escapes undone: the space, the ? and the # all still belong to the path.
  EXPECT_EQ(escaped.path(), "/a b?c#d");
}

TEST(EndpointURL, RefusesARelativePathOrABadOrigin) {
  // The first two rows have a good origin but no leading slash; simple joining would run the
  // second path into the host, as relay.example.comrelay.evil.com. The last two have a good path
  // but an origin that validate refuses.
  for (const auto& [relay, path] : {std::pair{"https://relay.example.com", "v1/enroll"},
                                    std::pair{"https://relay.example.com", "relay.evil.com/x"},
                                    std::pair{"http://relay.example.com", "/v1/enroll"},
                                    std::pair{"https://relay.example.com/v1", "/v1/enroll"}}) {
    for (const bool websocket : {false, true}) {
      try {
        Endpoint::url(relay, path, websocket);
        ADD_FAILURE() << relay << " " << path;
      } catch (const ProtocolError& error) {
        EXPECT_EQ(error.code(), ProtocolError::Code::insecureEndpoint);
      }
    }
  }
}

}  // namespace
}  // namespace brimvale
