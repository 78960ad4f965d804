#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale {

inline constexpr std::string_view kPairingLinkPrefix = "brimvale://pair#";

struct PairingPayload {
  std::int64_t version = 1;
  std::string relay;
  std::string deviceID;
  std::string name;
  std::string agentPublicKey;
  std::string pairSecret;
  std::string pairToken;
  std::string routeToken;
  std::int64_t expiresAt = 0;

  PairingPayload() = default;
  PairingPayload(std::string relay, std::string deviceID, std::string name, std::string agentPublicKey,
                 std::string pairSecret, std::string pairToken, std::string routeToken,
                 std::int64_t expiresAt);

  // "brimvale://pair#" + base64url(JSON).
  [[nodiscard]] std::string link() const;
  // Runs the nineteen checks in order; throws ProtocolError (or the endpoint error).
  static PairingPayload parse(std::string_view text, std::int64_t now);

  bool operator==(const PairingPayload&) const = default;
};

boost::json::value toJSON(const PairingPayload& payload);
// Throws JSONError when a member is missing or has the wrong type.
PairingPayload pairingPayloadFromJSON(const boost::json::value& value);

// The number of user-perceived characters (extended grapheme clusters) in UTF-8 text.
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters of UTF-8 text.
std::string graphemePrefix(std::string_view text, std::size_t count);

}  // namespace brimvale
