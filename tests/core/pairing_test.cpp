/*
 * Follows a pairing link through its whole path: payload to JSON, JSON to base64url fragment, and
 * parse back to an equal payload, with the current time passed in. Faulty links are built by
 * editing the JSON or the link text between those steps, and parse's answer is reduced to a short
 * name for comparison. Decoding the JSON checks shape and types only; version, field contents,
 * relay and expiry are judged by parse. The grapheme helpers are tested at the end, since the name
 * limit counts user-perceived characters.
 */
#include "core/pairing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "core/base64url.h"
#include "core/json.h"
#include "core/protocol.h"

namespace brimvale {
namespace {

using Code = ProtocolError::Code;

constexpr std::int64_t kNow = 1'700'000'000'000;

// Valid at kNow with 300000 ms left. Each of the four encoded fields holds 32 bytes, and the fills
// 0xFB and 0xFF produce - and _, so the two characters that set base64url apart from standard
// base64 occur in valid input.
PairingPayload samplePayload() {
  return PairingPayload("https://relay.example.com", "0f8fad5b-d9cb-469f-a165-70867728950e", "Studio Mac",
                        base64URL(Bytes(32, 0x01)), base64URL(Bytes(32, 0xFB)), base64URL(Bytes(32, 0x03)),
                        base64URL(Bytes(32, 0xFF)), kNow + 300'000);
}

// The text is encoded as it stands, so it need not be valid JSON or even valid UTF-8.
std::string linkOfJSON(const std::string& json) {
  return std::string(kPairingLinkPrefix) + base64URL(asBytes(json));
}

// Edits the JSON object, not the struct, because a wrong type, a missing member or an extra one
// cannot be expressed in a PairingPayload.
std::string linkWith(const std::function<void(boost::json::object&)>& change) {
  auto object = toJSON(samplePayload()).as_object();
  change(object);
  return linkOfJSON(json::serialize(object));
}

// The outcome of parse as text: "ok" or the error's case name.
std::string outcome(std::string_view text, std::int64_t now = kNow) {
  // Only ProtocolError is caught: a JSONError leaving parse would fail the test, so the rows with
  // bad JSON also show that parse reports such errors as its own.
  try {
    PairingPayload::parse(text, now);
    return "ok";
  } catch (const ProtocolError& error) {
    return std::string(error.caseName());
  }
}

TEST(PairingPayload, ConstructorSetsVersionOne) {
  const auto payload = samplePayload();
  EXPECT_EQ(payload.version, 1);
  EXPECT_EQ(payload.expiresAt, kNow + 300'000);
}

TEST(PairingPayload, LinkIsPrefixAndURLSafeFragmentAndParsesBackUnchanged) {
  auto payload = samplePayload();
  payload.name = "Ana’s Mac 🍎 ";  // a trailing space is kept, never normalised
  const auto link = payload.link();
  ASSERT_TRUE(link.starts_with("brimvale://pair#"));
  // The prefix is 16 characters long, so the search starts at the fragment; the ASSERT above
  // guarantees that they are there.
  EXPECT_EQ(link.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 16),
            std::string::npos);
  // Besides kNow, these are the two ends of the accepted range: expiry 305000 ms ahead and 1 ms
  // ahead.
  for (const std::int64_t now : {kNow - 5000, kNow, kNow + 299'999}) {
    EXPECT_EQ(PairingPayload::parse(link, now), payload);
  }
}

TEST(PairingPayload, JSONHasTheNineMembersAndRoundTrips) {
  const auto payload = samplePayload();
  const auto object = json::parse(json::serialize(toJSON(payload))).as_object();
  EXPECT_EQ(object.size(), 9u);
  EXPECT_TRUE(object.at("version").is_int64());
  EXPECT_TRUE(object.at("expiresAt").is_int64());
  EXPECT_EQ(pairingPayloadFromJSON(object), payload);

  // Each member is broken in three ways, from a new copy each time so that faults never add up.
  // Unlike the optional members of a message, null is not taken as absent here.
  for (const char* key : {"version", "relay", "deviceID", "name", "agentPublicKey", "pairSecret", "pairToken",
                          "routeToken", "expiresAt"}) {
    auto missing = object;
    missing.erase(key);
    EXPECT_THROW(pairingPayloadFromJSON(missing), JSONError) << key;
    auto wrong = object;
    // Swaps in the other type: a text member becomes the integer 1 and an integer member the text
    // "1".
    wrong[key] = object.at(key).is_string() ? boost::json::value(1) : boost::json::value("1");
    EXPECT_THROW(pairingPayloadFromJSON(wrong), JSONError) << key;
    auto null = object;
    null[key] = nullptr;
    EXPECT_THROW(pairingPayloadFromJSON(null), JSONError) << key;
  }
  auto fractional = object;
  fractional["expiresAt"] = 1.0;
  EXPECT_THROW(pairingPayloadFromJSON(fractional), JSONError);
  // Decoding makes no content checks and ignores unknown members.
  auto extra = object;
  extra["version"] = 9;
  extra["later"] = "x";
  EXPECT_EQ(pairingPayloadFromJSON(extra).version, 9);
}

struct ParseCase {
  const char* what;
  std::string text;
  std::string expected;
};

std::vector<ParseCase> parseCases() {
  const auto good = samplePayload().link();
  const auto fragment = good.substr(16);
  auto name = [](std::string value) {
    return linkWith([value](boost::json::object& o) { o["name"] = value; });
  };
  // 80 characters but 160 bytes, so the limit on a name can be seen to count characters. In the
  // row with combining marks, substr(2) removes one 2-byte é, leaving 79, and the e with its two
  // marks adds the 80th.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "é";
  // Enough spaces to bring the link to 4096 bytes from one side alone. With them on both sides the
  // raw text is over the limit, and it passes only because trimming comes first.
  std::string padded = std::string(4096 - good.size(), ' ');
  std::vector<ParseCase> cases{
      {"plain", good, "ok"},
      {"surrounded by white space and line breaks", " \t\r\n" + good + "\n\u3000\u2029", "ok"},
      {"long white space around is trimmed first", padded + good + padded, "ok"},
      {"over 4096 bytes after trimming", good + std::string(4097 - good.size(), 'A'), "invalidPairing"},
      {"not a URL", "brimvale pair", "invalidPairing"},
      {"empty", "", "invalidPairing"},
      {"upper-case scheme", "BRIMVALE://pair#" + fragment, "invalidPairing"},
      {"other scheme", "https://pair#" + fragment, "invalidPairing"},
      {"upper-case host", "brimvale://PAIR#" + fragment, "invalidPairing"},
      {"encoded host", "brimvale://p%61ir#" + fragment, "invalidPairing"},
      {"no host", "brimvale:pair#" + fragment, "invalidPairing"},
      {"user", "brimvale://me@pair#" + fragment, "invalidPairing"},
      {"empty user", "brimvale://@pair#" + fragment, "invalidPairing"},
      {"user and password", "brimvale://me:pw@pair#" + fragment, "invalidPairing"},
      {"port", "brimvale://pair:443#" + fragment, "invalidPairing"},
      {"empty port", "brimvale://pair:#" + fragment, "invalidPairing"},
      {"slash path", "brimvale://pair/#" + fragment, "invalidPairing"},
      {"longer path", "brimvale://pair/x#" + fragment, "invalidPairing"},
      {"empty query", "brimvale://pair?#" + fragment, "invalidPairing"},
      {"query", "brimvale://pair?a=b#" + fragment, "invalidPairing"},
      {"no fragment", "brimvale://pair", "invalidPairing"},
      {"empty fragment", "brimvale://pair#", "invalidPairing"},
      {"padded base64", good + "=", "invalidPairing"},
      {"standard base64 plus", "brimvale://pair#+" + fragment.substr(1), "invalidPairing"},
      {"standard base64 slash", "brimvale://pair#" + fragment.substr(0, 8) + "/" + fragment.substr(9),
       "invalidPairing"},
      {"percent-encoded fragment", "brimvale://pair#%41" + fragment.substr(1), "invalidPairing"},
      {"fragment that is not JSON", linkOfJSON("{not json"), "invalidPairing"},
      {"JSON that is not an object", linkOfJSON("[1]"), "invalidPairing"},
      {"invalid UTF-8 in JSON", linkOfJSON("{\"name\":\"\xff\"}"), "invalidPairing"},
      {"version 2", linkWith([](auto& o) { o["version"] = 2; }), "invalidPairing"},
      {"version 1.0", linkWith([](auto& o) { o["version"] = 1.0; }), "invalidPairing"},
      {"version as text", linkWith([](auto& o) { o["version"] = "1"; }), "invalidPairing"},
      {"upper-case device", linkWith([](auto& o) { o["deviceID"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }),
       "invalidPairing"},
      {"device without hyphens",
       linkWith([](auto& o) { o["deviceID"] = "0f8fad5bd9cb469fa16570867728950e"; }), "invalidPairing"},
      {"empty name", name(""), "invalidPairing"},
      {"80 characters", name(eighty), "ok"},
      {"80 characters and a space", name(eighty + " "), "invalidPairing"},
      {"81 characters", name(eighty + "e"), "invalidPairing"},
      {"80 characters with combining marks", name(eighty.substr(2) + "e\u0301\u0301"), "ok"},
      {"a space as the name", name(" "), "ok"},
      {"empty route token", linkWith([](auto& o) { o["routeToken"] = ""; }), "invalidPairing"},
      {"31-byte key", linkWith([](auto& o) { o["agentPublicKey"] = base64URL(Bytes(31, 1)); }),
       "invalidPairing"},
      {"padded secret", linkWith([](auto& o) { o["pairSecret"] = base64URL(Bytes(32, 1)) + "="; }),
       "invalidPairing"},
      {"pair token in standard base64",
       linkWith([](auto& o) { o["pairToken"] = "+" + base64URL(Bytes(32, 1)).substr(1); }), "invalidPairing"},
      {"extra member", linkWith([](auto& o) { o["colour"] = "blue"; }), "ok"},
      {"http relay", linkWith([](auto& o) { o["relay"] = "http://relay.example.com"; }), "insecureEndpoint"},
      {"relay with path", linkWith([](auto& o) { o["relay"] = "https://relay.example.com/v1"; }),
       "insecureEndpoint"},
      {"relay check before expiry", linkWith([](auto& o) {
         // Relay and expiry are both bad; insecureEndpoint shows that the relay is judged before
         // the time.
         o["relay"] = "https://relay.example.com?";
         o["expiresAt"] = kNow - 1;
       }),
       "insecureEndpoint"},
      {"bad key before bad relay", linkWith([](auto& o) {
         // Here a field's content and the relay are both bad; invalidPairing shows that the
         // contents are judged before the relay.
         o["relay"] = "ftp://x";
         o["routeToken"] = "";
       }),
       "invalidPairing"},
      {"expires now", linkWith([](auto& o) { o["expiresAt"] = kNow; }), "expiredPairing"},
      {"expired long ago", linkWith([](auto& o) { o["expiresAt"] = INT64_MIN; }), "expiredPairing"},
      {"expires in one ms", linkWith([](auto& o) { o["expiresAt"] = kNow + 1; }), "ok"},
      {"expires at the far bound", linkWith([](auto& o) { o["expiresAt"] = kNow + 305'000; }), "ok"},
      {"expires beyond the far bound", linkWith([](auto& o) { o["expiresAt"] = kNow + 305'001; }),
       "expiredPairing"},
      {"expires at the end of time", linkWith([](auto& o) { o["expiresAt"] = INT64_MAX; }), "expiredPairing"},
  };
  for (const auto& payload : {"version", "relay", "deviceID", "name", "agentPublicKey", "pairSecret",
                              "pairToken", "routeToken", "expiresAt"}) {
    // payload is a member name here. The lambda runs inside linkWith, before the loop moves on,
    // and leaving out any one of the nine names is enough for a refusal.
    cases.push_back({"missing member", linkWith([payload](auto& o) { o.erase(payload); }), "invalidPairing"});
  }
  return cases;
}

TEST(PairingParse, AppliesEveryCheckInOrder) {
  // The description names the row in a failure, since the link itself is opaque base64url.
  for (const auto& c : parseCases()) EXPECT_EQ(outcome(c.text), c.expected) << c.what;
}

TEST(PairingParse, TheLengthLimitCountsTheTrimmedText) {
  // A link of exactly 4096 bytes gets past the limit (to fail later on its content);
  // one byte more is refused before any URL parsing, even with garbage after it.
  const std::string base = samplePayload().link();
  // A is a valid base64url character, so the filler breaks no alphabet rule.
  const auto exact = base + std::string(4096 - base.size(), 'A');
  EXPECT_EQ(outcome(exact), "invalidPairing");
  EXPECT_EQ(outcome(std::string(4097, ' ') + "x"), "invalidPairing");
}

TEST(PairingParse, TimeBoundsHoldAtTheEndsOfTheClockRange) {
  auto payload = samplePayload();
  payload.expiresAt = INT64_MAX;
  // One millisecond is left, although now + 305000 no longer fits in 64 bits.
  EXPECT_EQ(outcome(payload.link(), INT64_MAX - 1), "ok");
  EXPECT_EQ(outcome(payload.link(), INT64_MAX), "expiredPairing");
  payload.expiresAt = INT64_MIN + 1;
  EXPECT_EQ(outcome(payload.link(), INT64_MIN), "ok");
}

TEST(Graphemes, CountsAndCutsUserPerceivedCharacters) {
  // Counts are in grapheme clusters: four regional indicators pair into two flags, a family held
  // together by zero width joiners is one, and so is CR LF.
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},         {"abc", 3},  {"e\u0301", 1}, {"🇫🇷🇩🇪", 2},     {"👩‍👩‍👧", 1},
      {"👍🏽", 1}, {"\r\n", 1}, {"한국어", 3},  {"\xff\xfe", 2},  // malformed bytes still count, one each
  };
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << testing::PrintToString(c.text);

  // The second argument counts characters, not bytes: the two accented letters kept here take 6
  // bytes.
  EXPECT_EQ(graphemePrefix("e\u0301e\u0301x", 2), "e\u0301e\u0301");
  EXPECT_EQ(graphemePrefix("🇫🇷🇩🇪", 1), "🇫🇷");
  // Zero gives nothing, and asking for more than there is gives the whole text.
  EXPECT_EQ(graphemePrefix("abc", 0), "");
  EXPECT_EQ(graphemePrefix("abc", 10), "abc");
}

}  // namespace
}  // namespace brimvale
