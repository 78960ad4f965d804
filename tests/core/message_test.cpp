/*
 * Checks the message envelope from creation through validation to JSON and back, together with the
 * device information it may carry. Decoding looks only at shape and types and fails with
 * JSONError, while validate judges content and time and fails with ProtocolError. That split is
 * why the JSON tests can use identifiers such as "d" that validate would refuse. The clock is a
 * parameter, so time limits are tested to the millisecond without waiting.
 */
#include "core/message.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <set>

#include "core/json.h"

namespace brimvale {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Reduces validate to a bool and insists that a refusal carries invalidMessage. The address
// defaults to kDevice, which timed() also writes into its messages, so a case that varies only the
// time cannot fail on the address.
bool accepted(const Message& message, std::int64_t now, std::string_view device = kDevice) {
  try {
    message.validate(device, now);
    return true;
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.code(), ProtocolError::Code::invalidMessage);
    return false;
  }
}

// The constructor derives expiresAt from the issue time, so both fields are overwritten to allow
// windows it would not produce, such as one that ends before it begins.
Message timed(std::int64_t issuedAt, std::int64_t expiresAt) {
  Message message(kDevice, MessageKind::lock, 0);
  message.issuedAt = issuedAt;
  message.expiresAt = expiresAt;
  return message;
}

TEST(UUID, NewIdentifiersAreLowerCaseVersionFourAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = newUUID();
    ASSERT_TRUE(isUUID(id)) << id;
    // In the 8-4-4-4-12 layout index 14 is the first digit of the third group, which holds the
    // version, and index 19 the first of the fourth, whose top bits 10 allow only 8, 9, a or b.
    // The ASSERT above makes sure both positions exist.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, OnlyTheCanonicalFormIsAccepted) {
  EXPECT_TRUE(isUUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(isUUID("0f8FAD5b-d9cb-469f-a165-70867728950e"));
  // The string with its first hyphen one place late keeps the right length and the right
  // characters, so checking those two alone would let it through; the hyphen positions have to be
  // checked as well.
  for (const char* bad : {"0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                          "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                          "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "0f8fad5bd-9cb-469f-a165-70867728950e", ""}) {
    EXPECT_FALSE(isUUID(bad)) << bad;
  }
}

TEST(Message, ConstructionFillsTheEnvelope) {
  const Message message(kDevice, MessageKind::statusRequest, 1'000'000, "reply");
  EXPECT_EQ(message.version, 1);
  EXPECT_EQ(message.deviceID, kDevice);
  EXPECT_EQ(message.kind, MessageKind::statusRequest);
  EXPECT_EQ(message.id.size(), 36u);
  EXPECT_TRUE(isUUID(message.id));
  EXPECT_EQ(message.issuedAt, 1'000'000);
  EXPECT_EQ(message.expiresAt, 1'015'000);
  EXPECT_EQ(message.replyTo, "reply");
  EXPECT_FALSE(message.state || message.bootID || message.revision || message.observedAt ||
               message.calibrated || message.accessibilityGranted || message.outcome || message.deviceInfo);
  EXPECT_NE(Message(kDevice, MessageKind::lock, 0).id, Message(kDevice, MessageKind::lock, 0).id);
}

// The window of a message made at t, seen from receivers whose clocks differ.
TEST(MessageValidate, ConstructedMessageIsAcceptedExactlyWithinItsWindow) {
  const std::int64_t t = 1'700'000'000'000;
  const Message message(kDevice, MessageKind::lock, t);
  // The receiver may be up to 5000 ms behind the sender. At the other end the 15000 ms lifetime is
  // exclusive: at t + 14999 one millisecond is left, at t + 15000 the message has expired.
  EXPECT_FALSE(accepted(message, t - 5001));
  EXPECT_TRUE(accepted(message, t - 5000));
  EXPECT_TRUE(accepted(message, t));
  EXPECT_TRUE(accepted(message, t + 14999));
  EXPECT_FALSE(accepted(message, t + 15000));
}

// Times are offsets from the receiver's clock. The rules probed are: issued at most 5000 ahead,
// expiry later than both now and the issue time, and a lifetime of at most 20000. The lifetime
// rule also bounds the age of an unexpired message: -19999 to 1 spans exactly 20000 and passes,
// while -20000 to 1 spans 20001 and fails.
struct WindowCase {
  const char* what;
  std::int64_t issuedOffset;  // relative to now
  std::int64_t expiresOffset;
  bool accepted;
};

class MessageWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(MessageWindow, AppliesTheTimeRules) {
  const auto& c = GetParam();
  // The same offsets are replayed at zero, at a large positive time and at a negative one, because
  // the verdict must depend on differences, not on the sign or size of the clock.
  for (const std::int64_t now :
       {std::int64_t{0}, std::int64_t{1'700'000'000'000}, std::int64_t{-86'400'000}}) {
    EXPECT_EQ(accepted(timed(now + c.issuedOffset, now + c.expiresOffset), now), c.accepted)
        << c.what << " at " << now;
  }
}

// Some rows isolate one rule: 5001 to 25000 lasts only 19999, so just the issue limit can refuse
// it, and 10 to 5 is still unexpired, so just the order can. Test names cannot hold the spaces in
// the descriptions, so the suffix uses the row index.
INSTANTIATE_TEST_SUITE_P(Cases, MessageWindow,
                         testing::Values(WindowCase{"oldest acceptable issue", -19999, 1, true},
                                         WindowCase{"issued exactly 20 s ago", -20000, 1, false},
                                         WindowCase{"issued 5 s ahead, 20 s lifetime", 5000, 25000, true},
                                         WindowCase{"expiry beyond the 25 s horizon", 5000, 25001, false},
                                         WindowCase{"issued more than 5 s ahead", 5001, 25000, false},
                                         WindowCase{"expired exactly now", -1000, 0, false},
                                         WindowCase{"expires one ms from now", -1000, 1, true},
                                         WindowCase{"expires when issued", 0, 0, false},
                                         WindowCase{"expires before it was issued", 10, 5, false},
                                         WindowCase{"lifetime of exactly 20 s", -10000, 10000, true},
                                         WindowCase{"lifetime one ms too long", -10001, 10000, false}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// Inputs at the ends of the 64-bit range must be judged, not overflow.
TEST(MessageValidate, ExtremeTimesAreRefusedWithoutOverflow) {
  // kMax - kMin does not fit in 64 bits; a wrapped subtraction would give -1 and look like a short
  // lifetime.
  EXPECT_FALSE(accepted(timed(kMin, kMax), 0));
  // Wrapped, expiresAt - now would come to 2, making a message that expired long ago look fresh.
  EXPECT_FALSE(accepted(timed(kMin, kMin + 1), kMax));
  EXPECT_FALSE(accepted(timed(kMax - 1, kMax), kMax));
  EXPECT_FALSE(accepted(timed(0, kMax), kMin));
  // Near the ends, messages that really are within the window still pass.
  EXPECT_TRUE(accepted(timed(kMin, kMin + 10), kMin));
  EXPECT_TRUE(accepted(timed(kMin, kMin + 1), kMin));
  // A plain now + 5000 would overflow here, yet the message still has 5 ms to run.
  EXPECT_TRUE(accepted(timed(kMax - 10, kMax), kMax - 5));
  // A sender at the very end of the range saturates rather than wrapping around.
  const Message last(kDevice, MessageKind::status, kMax - 1);
  EXPECT_EQ(last.expiresAt, kMax);
  EXPECT_TRUE(accepted(last, kMax - 1));
}

TEST(MessageValidate, ChecksVersionAddressAndIdentifier) {
  const std::int64_t now = 1'000'000;
  Message message(kDevice, MessageKind::lock, now);
  EXPECT_TRUE(accepted(message, now));

  auto changed = message;
  changed.version = 2;
  EXPECT_FALSE(accepted(changed, now));
  changed.version = 0;
  EXPECT_FALSE(accepted(changed, now));

  std::string upper = kDevice;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The address is compared exactly, so the same UUID in upper case does not match. The message id
  // below is checked only for its form, and either case passes.
  EXPECT_FALSE(accepted(message, now, upper));
  EXPECT_FALSE(accepted(message, now, ""));

  changed = message;
  changed.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_TRUE(accepted(changed, now));
  changed.id = "0f8fad5bd9cb469fa16570867728950e";
  EXPECT_FALSE(accepted(changed, now));
  changed.id = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
  EXPECT_FALSE(accepted(changed, now));
}

TEST(MessageValidate, RefusesAMessageWhoseDeviceInformationIsUnacceptable) {
  const std::int64_t now = 1'000'000;
  Message message(kDevice, MessageKind::lock, now);
  message.deviceInfo = DeviceInformation{"Phone", "iPhone15,2", "iOS 17.4", "1.0 (7)"};
  EXPECT_TRUE(accepted(message, now));
  // One unacceptable member refuses the whole message although the envelope is unchanged; spaces
  // alone count as blank.
  message.deviceInfo->model = "  ";
  EXPECT_FALSE(accepted(message, now));
}

// ---- DeviceInformation ----

bool memberAccepted(const std::string& name) {
  try {
    // The other three members are valid and stay fixed, so the verdict comes from name alone.
    DeviceInformation{name, "model", "system", "1.0"}.validate();
    return true;
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.code(), ProtocolError::Code::invalidMessage);
    return false;
  }
}

TEST(DeviceInformationValidate, AppliesTheMemberRules) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // 53 characters of 3 bytes make 159, so one ASCII letter just reaches the 160 limit and a 2-byte
  // é goes past it. The limit counts bytes, not characters.
  const std::string cjk53 = [] {
    std::string s;
    for (int i = 0; i < 53; ++i) s += "汉";  // 159 bytes
    return s;
  }();
  const Case cases[] = {
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {cjk53 + "a", true},
      {cjk53 + "é", false},  // 161 bytes
      {" Mac ", true},       // inner and outer spaces are fine
      {"", false},
      {"     ", false},
      {"\u3000\u00a0", false},  // only Zs space separators
      {"Mac\n", false},
      {"Ma\tc", false},
      {"Mac\u200b", false},  // zero width space, Cf
      {"Mac\u2028", false},
      {"Mac\u2029", false},
      {"Mac\u0085", false},  // NEL, a control character
      {"Mac\x7f", false},
      {"Mac\u00ad", false},                            // soft hyphen, Cf
      {"Mac\xff", false},                              // malformed UTF-8
      {"Mac\xe6\xb1", false},                          // truncated sequence
      {"\xed\xa0\x80", false},                         // an encoded surrogate
      {"e\u0301 🇫🇷 👩‍👩‍👧", false},  // the ZWJ (Cf) inside the family emoji
      {"e\u0301 🇫🇷", true},
  };
  for (const auto& c : cases) EXPECT_EQ(memberAccepted(c.name), c.accepted) << testing::PrintToString(c.name);
}

TEST(DeviceInformationValidate, EveryMemberHasItsOwnLimit) {
  // Each member sits exactly at its limit: 160, 96, 64 and 64 bytes. bad is reset from ok before
  // each change, so a throw can only come from the member just altered.
  const DeviceInformation ok{std::string(160, 'n'), std::string(96, 'm'), std::string(64, 's'),
                             std::string(64, 'v')};
  EXPECT_NO_THROW(ok.validate());
  auto bad = ok;
  bad.model += "m";
  EXPECT_THROW(bad.validate(), ProtocolError);
  bad = ok;
  bad.system += "s";
  EXPECT_THROW(bad.validate(), ProtocolError);
  bad = ok;
  bad.appVersion += "v";
  EXPECT_THROW(bad.validate(), ProtocolError);
  bad = ok;
  bad.appVersion = "\t";
  EXPECT_THROW(bad.validate(), ProtocolError);
}

// bounded drops characters that validate forbids, cuts to the byte limit at a character boundary,
// then trims, and uses the fallback if nothing remains. The order shows in "   abc" with limit 4:
// the cut keeps three spaces and the a, and the trim leaves a, where trimming first would have
// given abc.
TEST(DeviceInformationBounded, FitsByWholeCharacters) {
  struct Case {
    std::string value;
    std::size_t limit;
    std::string expected;
  };
  std::string cjk;
  for (int i = 0; i < 60; ++i) cjk += "汉";  // 180 bytes
  // Of the 60 characters, 53 fill 159 bytes and a 54th would need 162, so the cut lands at 159. A
  // flag takes 8 bytes, so limit 9 holds one and leaves a byte unused.
  const Case cases[] = {
      {std::string(200, 'a'), 160, std::string(160, 'a')},
      {cjk, 160, cjk.substr(0, 159)},
      {"  A\tB ", 160, "AB"},
      {" \t\n\x01 \u200b ", 160, "fallback"},
      {"", 160, "fallback"},
      {"   abc", 4, "a"},                // spaces count before the trim
      {"e\u0301e\u0301", 3, "e\u0301"},  // a combining mark is never split off
      {"🇫🇷🇩🇪", 9, "🇫🇷"},                 // a flag is two scalars, one character
      {"A\xffZ", 160, "AZ"},             // malformed bytes are dropped
      {"Mac\u2028mini", 160, "Macmini"},
      {"ab", 0, "fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceInformation::bounded(c.value, c.limit, "fallback"), c.expected)
        << testing::PrintToString(c.value) << " limit " << c.limit;
  }
}

TEST(DeviceInformationBounded, ResultAlwaysValidatesOrIsTheFallback) {
  const std::string inputs[] = {"Mac\u00adBook\u200d Pro",
                                std::string(300, ' ') + "x",
                                "\u3000名字\u3000",
                                "👩‍👩‍👧👍🏽" + std::string(200, 'z'),
                                "\xc3",
                                "a\u0301\u0301\u0301\u0301"};
  for (const auto& input : inputs) {
    // Limits 1 and 2 are below the 3 bytes of 名, so no whole character fits. The 300 spaces fill
    // even the largest limit, so the x after them is cut off.
    for (std::size_t limit : {1u, 2u, 5u, 64u, 160u}) {
      const auto result = DeviceInformation::bounded(input, limit, "");
      if (result.empty()) continue;
      EXPECT_LE(result.size(), limit);
      EXPECT_TRUE(memberAccepted(result)) << testing::PrintToString(result);
    }
  }
  // The fallback is returned as given, not checked or cut.
  EXPECT_EQ(DeviceInformation::bounded("\n", 1, "a long\nfallback"), "a long\nfallback");
}

// ---- JSON ----

TEST(MessageJSON, EncodesOnlyPresentMembersAndRoundTrips) {
  Message message(kDevice, MessageKind::status, 5);
  const auto bare = json::parse(encodeMessage(message)).as_object();
  EXPECT_EQ(bare.size(), 6u);
  for (const char* key : {"version", "deviceID", "id", "kind", "issuedAt", "expiresAt"}) {
    EXPECT_TRUE(bare.contains(key)) << key;
  }
  EXPECT_EQ(bare.at("kind"), "status");
  EXPECT_EQ(decodeMessage(encodeMessage(message)), message);

  message.replyTo = newUUID();
  message.bootID = newUUID();
  message.revision = newUUID();
  message.state = LockState::unknown;
  message.observedAt = -3;
  // false is a present value and has to be written; leaving it out would decode as absent and
  // break the comparison below.
  message.calibrated = false;
  message.accessibilityGranted = true;
  message.outcome = LockOutcome::calibrationRequired;
  message.deviceInfo = DeviceInformation{"名字 \"/\\", "m", "s", "v"};
  const auto text = encodeMessage(message);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(json::parse(text).as_object().size(), 15u);
  EXPECT_EQ(decodeMessage(text), message);
}

// The required members without braces, so with() can append more; appended text has to start with
// a comma.
const char* kBase = R"("version":1,"deviceID":"d","id":"i","kind":"lock","issuedAt":1,"expiresAt":2)";

std::string with(const std::string& extra) {
  return std::string("{") + kBase + extra + "}";
}

TEST(MessageJSON, DecodingTreatsNullAsAbsentAndIgnoresUnknownMembers) {
  const auto message = decodeMessage(with(R"(,"state":null,"outcome":null,"deviceInfo":null,"replyTo":null,)"
                                          R"("observedAt":null,"calibrated":null,"future":{"x":[1]})"));
  EXPECT_FALSE(message.state || message.outcome || message.deviceInfo || message.replyTo ||
               message.observedAt || message.calibrated);
  EXPECT_EQ(message.kind, MessageKind::lock);
  EXPECT_EQ(decodeMessage(with(R"(,"state":"locked","outcome":"duplicate")")).outcome,
            LockOutcome::duplicate);
  // Integers at the edges of their range decode exactly.
  const auto edges = decodeMessage(R"({"version":1,"deviceID":"d","id":"i","kind":"lock",)"
                                   R"("issuedAt":-9223372036854775808,"expiresAt":9223372036854775807})");
  EXPECT_EQ(edges.issuedAt, kMin);
  EXPECT_EQ(edges.expiresAt, kMax);
}

TEST(MessageJSON, DecodingRefusesWrongTypesUnknownValuesAndMissingMembers) {
  // Values are not coerced: 1.0 and 1e3 are whole numbers but written as floating point, and
  // 9223372036854775808 is one past the largest integer. Null stands for absence only in optional
  // members, so a null kind or appVersion is refused. The last row is an ordinary literal because
  // a raw string would keep \xff as four characters instead of one byte.
  const std::string refused[] = {
      "",
      "[]",
      "not json",
      R"({"version":1})",
      with(R"(,"state":"Locked")"),
      with(R"(,"state":"asleep")"),
      with(R"(,"state":1)"),
      with(R"(,"outcome":"Confirmed")"),
      with(R"(,"observedAt":1.0)"),
      with(R"(,"observedAt":"1")"),
      with(R"(,"observedAt":9223372036854775808)"),
      with(R"(,"observedAt":1e3)"),
      with(R"(,"calibrated":1)"),
      with(R"(,"replyTo":7)"),
      with(R"(,"deviceInfo":"Mac")"),
      with(R"(,"deviceInfo":{"name":"n","model":"m","system":"s"})"),
      with(R"(,"deviceInfo":{"name":"n","model":"m","system":"s","appVersion":null})"),
      R"({"version":1.0,"deviceID":"d","id":"i","kind":"lock","issuedAt":1,"expiresAt":2})",
      R"({"version":1,"deviceID":"d","id":"i","kind":"Lock","issuedAt":1,"expiresAt":2})",
      R"({"version":1,"deviceID":"d","id":"i","kind":null,"issuedAt":1,"expiresAt":2})",
      R"({"version":1,"deviceID":null,"id":"i","kind":"lock","issuedAt":1,"expiresAt":2})",
      R"({"version":1,"deviceID":"d","id":"i","kind":"lock","issuedAt":1})",
      R"({"version":1,"deviceID":"d","id":"i","kind":"lock","issuedAt":"1","expiresAt":2})",
      R"({"version":1,"deviceID":"d","id":"i","kind":"lock","issuedAt":1,"expiresAt":-9223372036854775809})",
      "{\"version\":1,\"deviceID\":\"\xff\",\"id\":\"i\",\"kind\":\"lock\",\"issuedAt\":1,\"expiresAt\":2}",
  };
  for (const auto& text : refused) EXPECT_THROW(decodeMessage(text), JSONError) << text;
}

// An empty name and a newline decode here although validate refuses both; it is the wrong type of
// name that stops decoding below.
TEST(DeviceInformationJSON, DecodesWithoutContentChecks) {
  const auto info =
      deviceInformationFromJSON(json::parse(R"({"name":"","model":"\n","system":"s","appVersion":"v"})"));
  EXPECT_EQ(info, (DeviceInformation{"", "\n", "s", "v"}));
  EXPECT_EQ(deviceInformationFromJSON(toJSON(info)), info);
  EXPECT_THROW(
      deviceInformationFromJSON(json::parse(R"({"name":1,"model":"m","system":"s","appVersion":"v"})")),
      JSONError);
}

}  // namespace
}  // namespace brimvale
