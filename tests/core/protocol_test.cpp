/*
 * Checks the raw words of three protocol enums, the names and descriptions of protocol errors, and
 * the scoped replacement of the clocks. A shared template takes a table of values and words and
 * converts in both directions, so an enum value is covered only once it has a row. The error test
 * switches the language through a static call that outlasts each error object, so it sets the
 * language again before comparing descriptions. The clock test relies on block scope: the override
 * holds while its object lives.
 */
#include "core/protocol.h"

#include <gtest/gtest.h>

#include "core/l10n.h"

namespace brimvale {
namespace {

// Callers name E explicitly because it cannot be deduced from nested braces.
template <class E>
void expectRawValuesRoundTrip(std::initializer_list<std::pair<E, std::string_view>> table) {
  for (const auto& [value, raw] : table) {
    EXPECT_EQ(rawValue(value), raw);
    EXPECT_EQ(fromRawValue<E>(raw), value) << raw;
    // "locked" becomes "Locked" and must be refused. A raw word therefore has to begin with a
    // lower-case letter, or this copy would equal the word accepted above.
    std::string capitalised(raw);
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    EXPECT_EQ(fromRawValue<E>(capitalised), std::nullopt) << capitalised;
    EXPECT_EQ(fromRawValue<E>(std::string(raw) + " "), std::nullopt) << raw;
  }
  EXPECT_EQ(fromRawValue<E>(""), std::nullopt);
}

TEST(ProtocolValues, RawValuesAreExactAndCaseSensitive) {
  expectRawValuesRoundTrip<LockState>(
      {{LockState::locked, "locked"}, {LockState::unlocked, "unlocked"}, {LockState::unknown, "unknown"}});
  expectRawValuesRoundTrip<MessageKind>({{MessageKind::statusRequest, "statusRequest"},
                                         {MessageKind::status, "status"},
                                         {MessageKind::lock, "lock"},
                                         {MessageKind::lockResult, "lockResult"},
                                         {MessageKind::paired, "paired"}});
  expectRawValuesRoundTrip<LockOutcome>({{LockOutcome::confirmed, "confirmed"},
                                         {LockOutcome::alreadyLocked, "alreadyLocked"},
                                         {LockOutcome::permissionRequired, "permissionRequired"},
                                         {LockOutcome::calibrationRequired, "calibrationRequired"},
                                         {LockOutcome::sessionChanged, "sessionChanged"},
                                         {LockOutcome::unconfirmed, "unconfirmed"},
                                         {LockOutcome::duplicate, "duplicate"},
                                         {LockOutcome::failed, "failed"}});
}

TEST(ProtocolError, EveryCaseHasItsNameAndATranslatedDescription) {
  using Code = ProtocolError::Code;
  const std::pair<Code, std::string_view> cases[] = {
      {Code::invalidMessage, "invalidMessage"},
      {Code::invalidPairing, "invalidPairing"},
      {Code::insecureEndpoint, "insecureEndpoint"},
      {Code::expiredPairing, "expiredPairing"},
      {Code::invalidKey, "invalidKey"},
      {Code::invalidProof, "invalidProof"},
      {Code::duplicateCommand, "duplicateCommand"},
      {Code::journalFull, "journalFull"},
      {Code::unavailable, "unavailable"},
  };
  for (const auto& [code, name] : cases) {
    const ProtocolError error(code);
    EXPECT_EQ(error.caseName(), name);
    EXPECT_STREQ(error.what(), std::string(name).c_str());
    L10n::setLanguageForTesting("zh");
    // The Chinese description is the untranslated text itself, so English must differ from it to
    // count as translated.
    EXPECT_EQ(error.errorDescription(), ProtocolError::text(code));
    EXPECT_EQ(localizedDescription(error), ProtocolError::text(code));
    L10n::setLanguageForTesting("en");
    EXPECT_NE(error.errorDescription(), ProtocolError::text(code)) << name << " has no English text";
  }
  L10n::setLanguageForTesting("");
  // These two codes share one description, so only the code or the case name tells them apart.
  EXPECT_EQ(ProtocolError(Code::invalidKey).errorDescription(),
            ProtocolError(Code::invalidProof).errorDescription());
  EXPECT_EQ(ProtocolError::text(Code::insecureEndpoint),
            "服务器必须是没有路径、账户或查询参数的 HTTPS 地址。");
  EXPECT_THROW(fail(Code::journalFull), ProtocolError);
  // Errors of other kinds are described by their own message.
  EXPECT_EQ(localizedDescription(JSONError("bad member")), "bad member");
}

TEST(Time, OverrideReplacesTheClocksUntilItEnds) {
  {
    const Time::Override fixed([] { return std::int64_t{42}; }, [] { return 7.5; });
    EXPECT_EQ(Time::now(), 42);
    EXPECT_EQ(Time::uptime(), 7.5);
  }
  EXPECT_GT(Time::now(), std::int64_t{1'600'000'000'000});
  const double before = Time::uptime();
  // Two readings in a row may be equal, hence "at least" and not "greater".
  EXPECT_GE(Time::uptime(), before);
}

}  // namespace
}  // namespace brimvale
