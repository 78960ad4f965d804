/*
 * Turns a pairing offer into a link and back. link serializes the payload to JSON and puts its
 * base64url form in the URL fragment; parse undoes this step by step, checking the URL's shape,
 * then the encoding and JSON, then each value, and finally the expiry. link checks nothing, so
 * parse is where a payload's rules are enforced. The grapheme helpers at the end count and cut
 * names by visible characters instead of bytes.
 */
#include "core/pairing.h"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <limits>

#include "core/base64url.h"
#include "core/endpoint.h"
#include "core/json.h"
#include "core/message.h"
#include "core/protocol.h"
#include "core/unicode.h"

namespace brimvale {

namespace {

constexpr std::size_t kMaximumLinkBytes = 4096;
constexpr std::size_t kMaximumNameCharacters = 80;
// Five seconds beyond the five-minute lifetime an agent gives its offers, for clock skew.
constexpr std::int64_t kMaximumExpiryLead = 305000;

// Being noreturn, it lets parse go on after each check as if the condition held, for example when
// it dereferences the parsed URL.
[[noreturn]] void invalid() {
  fail(ProtocolError::Code::invalidPairing);
}

// Looks at ASCII letters only, which is enough after isUUID has limited the text to hexadecimal
// digits and hyphens.
bool isLowerCase(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

PairingPayload::PairingPayload(std::string relay_, std::string deviceID_, std::string name_,
                               std::string agentPublicKey_, std::string pairSecret_, std::string pairToken_,
                               std::string routeToken_, std::int64_t expiresAt_)
    : relay(std::move(relay_)),
      deviceID(std::move(deviceID_)),
      name(std::move(name_)),
      agentPublicKey(std::move(agentPublicKey_)),
      pairSecret(std::move(pairSecret_)),
      pairToken(std::move(pairToken_)),
      routeToken(std::move(routeToken_)),
      expiresAt(expiresAt_) {}

std::string PairingPayload::link() const {
  const std::string json = json::serialize(toJSON(*this));
  return std::string(kPairingLinkPrefix).append(base64URL(asBytes(json)));
}

// The order decides which error a caller sees. The expiry check comes last, so expiredPairing is
// reported only for a payload that is acceptable in every other respect.
PairingPayload PairingPayload::parse(std::string_view text, std::int64_t now) {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
  // The limit applies after trimming, so surrounding white space does not count, and it bounds the
  // work of all the decoding below.
  if (trimmed.size() > kMaximumLinkBytes) invalid();

  const auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) invalid();
  const boost::urls::url_view& url = *parsed;
  if (!url.has_scheme() || url.scheme() != "brimvale") invalid();
  // The host is compared as written; a percent-encoded spelling of "pair" is not a
  // link this system makes.
  if (!url.has_authority() || url.encoded_host() != "pair") invalid();
  if (url.has_userinfo() || url.has_password() || url.has_port()) invalid();
  if (!url.encoded_path().empty()) invalid();
  if (url.has_query()) invalid();
  if (!url.has_fragment()) invalid();

  // The fragment is taken as written: base64url needs no percent-encoding, and the
  // strict decoder refuses "%" along with every other character outside its alphabet.
  const auto bytes = base64URLDecode(url.encoded_fragment());
  if (!bytes) invalid();

  PairingPayload payload;
  // Malformed JSON, a missing member and a wrong type all surface as invalidPairing; callers of
  // parse need not handle JSONError.
  try {
    const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    payload = pairingPayloadFromJSON(json::parse(json));
  } catch (const std::exception&) {
    invalid();
  }

  if (payload.version != 1) invalid();
  if (!isUUID(payload.deviceID)) invalid();
  if (!isLowerCase(payload.deviceID)) invalid();
  // Counted in grapheme clusters, so a letter with a combining accent is one character. 80
  // characters pass and 81 do not.
  const std::size_t characters = graphemeCount(payload.name);
  if (characters < 1 || characters > kMaximumNameCharacters) invalid();
  for (const std::string* key :
       {&payload.agentPublicKey, &payload.pairSecret, &payload.pairToken, &payload.routeToken}) {
    // Only the success of the decoding matters here; the payload keeps the encoded text.
    if (!decodeKey32(*key)) invalid();
  }
  Endpoint::validate(payload.relay);
  const bool lateEnough = now < payload.expiresAt;
  // The first clause keeps now + kMaximumExpiryLead from overflowing near the end of the 64-bit
  // range. With now = 1000000, expiries from 1000001 to 1305000 are accepted.
  const bool soonEnough = now > std::numeric_limits<std::int64_t>::max() - kMaximumExpiryLead ||
                          payload.expiresAt <= now + kMaximumExpiryLead;
  if (!lateEnough || !soonEnough) fail(ProtocolError::Code::expiredPairing);
  return payload;
}

// The member names must stay the same as those read by pairingPayloadFromJSON, or links made here
// no longer parse.
boost::json::value toJSON(const PairingPayload& payload) {
  boost::json::object object;
  object["version"] = payload.version;
  object["relay"] = payload.relay;
  object["deviceID"] = payload.deviceID;
  object["name"] = payload.name;
  object["agentPublicKey"] = payload.agentPublicKey;
  object["pairSecret"] = payload.pairSecret;
  object["pairToken"] = payload.pairToken;
  object["routeToken"] = payload.routeToken;
  object["expiresAt"] = payload.expiresAt;
  return object;
}

// Checks only presence and type. Version, key and expiry rules are left to parse, so a payload
// taken directly from here may still break them.
PairingPayload pairingPayloadFromJSON(const boost::json::value& value) {
  const auto& object = json::asObject(value, "pairing payload");
  PairingPayload payload;
  payload.version = json::requiredInt64(object, "version");
  payload.relay = json::requiredString(object, "relay");
  payload.deviceID = json::requiredString(object, "deviceID");
  payload.name = json::requiredString(object, "name");
  payload.agentPublicKey = json::requiredString(object, "agentPublicKey");
  payload.pairSecret = json::requiredString(object, "pairSecret");
  payload.pairToken = json::requiredString(object, "pairToken");
  payload.routeToken = json::requiredString(object, "routeToken");
  payload.expiresAt = json::requiredInt64(object, "expiresAt");
  return payload;
}

std::size_t graphemeCount(std::string_view text) {
  return Unicode::graphemes(text).size();
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
  const auto pieces = Unicode::graphemes(text);
  if (count >= pieces.size()) return std::string(text);
  if (count == 0) return {};
  // The clusters are views into text, so the end of the last one kept, minus the start of text, is
  // the byte length to copy. For "e" plus a two-byte combining accent, then "x", a count of 1
  // copies 3 bytes.
  const auto& last = pieces[count - 1];
  return std::string(text.substr(0, static_cast<std::size_t>(last.data() + last.size() - text.data())));
}

}  // namespace brimvale
