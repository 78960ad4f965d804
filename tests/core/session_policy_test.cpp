// labels: core
#include "core/session_policy.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvale {
namespace {

// A flag that is present decides the state with or without calibration. Calibration matters only
// when the flag is absent: {true, nullopt, true} gives unlocked, while {true, nullopt, false}
// gives unknown. When own is false the answer is unknown, even for a calibrated flag of true.
TEST(SessionPolicy, StateOnlyTrustsAMissingFlagOnceCalibrated) {
  struct Case {
    bool own;
    // Absent is a third value and must not collapse into false: uncalibrated, false still means
    // unlocked but absent means unknown.
    std::optional<bool> flag;
    bool calibrated;
    LockState expected;
  };
  const Case cases[] = {
      {true, true, false, LockState::locked},          {true, true, true, LockState::locked},
      {true, false, false, LockState::unlocked},       {true, false, true, LockState::unlocked},
      {true, std::nullopt, true, LockState::unlocked}, {true, std::nullopt, false, LockState::unknown},
      {false, true, true, LockState::unknown},         {false, false, true, LockState::unknown},
      {false, std::nullopt, true, LockState::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionPolicy::state(c.own, c.flag, c.calibrated), c.expected)
        << "own " << c.own << " flag " << (c.flag ? (*c.flag ? "true" : "false") : "absent") << " calibrated "
        << c.calibrated;
  }
}

// Both values must be present and equal to the current ones. Equality is that of Unicode text, not
// of bytes, yet letter case still counts.
TEST(SessionPolicy, MayExecuteOnlyForTheExactBootAndRevision) {
  const std::string boot = "5f0c2a4e-8a1b-4c3d-9e2f-1a2b3c4d5e6f";
  const std::string revision = "0d9e8f7a-6b5c-4d3e-8f2a-1b2c3d4e5f6a";
  struct Case {
    const char* name;
    // Absent is not the same as empty: nullopt refuses, while "" against a current "" is accepted.
    std::optional<std::string> expectedBoot;
    std::optional<std::string> expectedRevision;
    std::string currentBoot;
    std::string currentRevision;
    bool expected;
  };
  // The last two rows pull in opposite directions. Composed and decomposed é must compare equal,
  // but the invalid UTF-8 bytes ff and fe must not, as they would if both were first decoded to
  // the replacement character.
  const Case cases[] = {
      {"both match", boot, revision, boot, revision, true},
      {"boot absent", std::nullopt, revision, boot, revision, false},
      {"revision absent", boot, std::nullopt, boot, revision, false},
      {"revision differs in letter case", boot, "0D9E8F7A-6B5C-4D3E-8F2A-1B2C3D4E5F6A", boot, revision,
       false},
      {"another boot", "00000000-0000-4000-8000-000000000000", revision, boot, revision, false},
      {"empty values that are equal", "", "", "", "", true},
      {"equivalent spellings of one text", "caf\u00e9", "r", "cafe\u0301", "r", true},
      {"distinct malformed texts", "\xff", "r", "\xfe", "r", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionPolicy::mayExecute(c.expectedBoot, c.expectedRevision, c.currentBoot, c.currentRevision),
              c.expected)
        << c.name;
  }
}

// A stored value may match either the current build or its display version, but what comes back is
// the current build: a stored "Debian GNU/Linux 12" yields "debian-12".
TEST(CalibrationPolicy, VerifiedBuildIsAlwaysTheCurrentBuild) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> current;
    std::string display;
    std::optional<std::string> expected;
  };
  // Empty or absent values never verify, even where a plain comparison would succeed: a stored ""
  // equals the display "", and a stored "debian-12" equals the display when the current build is
  // absent.
  const Case cases[] = {
      {"stored build identifier", "debian-12", "debian-12", "Debian GNU/Linux 12", "debian-12"},
      {"stored display version", "Debian GNU/Linux 12", "debian-12", "Debian GNU/Linux 12", "debian-12"},
      {"another build", "debian-11", "debian-12", "Debian GNU/Linux 12", std::nullopt},
      {"empty record against an empty display", "", "debian-12", "", std::nullopt},
      {"empty current build", "", "", "", std::nullopt},
      {"absent current build", "debian-12", std::nullopt, "debian-12", std::nullopt},
      {"nothing stored", std::nullopt, "debian-12", "Debian GNU/Linux 12", std::nullopt},
      {"stored in decomposed form", "ubuntu-\u00e9", "ubuntu-e\u0301", "", "ubuntu-e\u0301"},
  };
  for (const auto& c : cases) {
    // This compares std::string bytes, so the decomposed row also proves that the current spelling
    // is returned rather than the stored one.
    EXPECT_EQ(CalibrationPolicy::verifiedBuild(c.stored, c.current, c.display), c.expected) << c.name;
  }
}

// Whitespace around the title, letter case and a trailing ellipsis are ignored; the rest must
// equal a known spelling in full. The empty key and unset modifiers leave the title as the only
// way to match.
TEST(LockMenuPolicy, RecognisesTheLockItemByTitle) {
  struct Case {
    const char* title;
    bool expected;
  };
  // Full stops are dropped in threes: six leave nothing, four leave one and two stay, so the
  // latter two fail. Space before the ellipsis goes too, but a doubled space inside the title is
  // kept and prevents a match.
  const Case cases[] = {
      {"Lock Screen", true},
      {"LOCK SCREEN", true},
      {"Lock Screen\u2026", true},
      {"  Lock Screen...  ", true},
      {"Lock Screen ...", true},
      {"Lock Screen......", true},
      {"\tLock Screen\u2026\n", true},
      {"\u3000\u9501\u5b9a\u5c4f\u5e55\u00a0", true},  // ideographic and no-break spaces around 锁定屏幕
      {"Bildschirm sperren", true},
      {"Verrouiller l\u2019\u00e9cran\u2026", true},
      {"Verrouiller l'\u00c9cran", true},
      {"verrouiller l'e\u0301cran", true},  // decomposed e-acute
      {"Bloquear ecra\u0303", true},        // decomposed a-tilde
      {"\u0411\u043b\u043e\u043a\u0438\u0440\u043e\u0432\u0430\u0442\u044c \u042d\u043a\u0440\u0430\u043d",
       true},
      {"\ud654\uba74 \uc7a0\uae08", true},
      {"\u753b\u9762\u3092\u30ed\u30c3\u30af", true},
      {"Lock  Screen", false},
      {"Lock Screen Now", false},
      {"Lock Screen....", false},  // one full stop is left after removing three
      {"Lock\u2026Screen", false},
      {"Lock Screen..", false},
      {"Lockscreen", false},
      {"", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LockMenuPolicy::matches(c.title, "", false, false), c.expected) << c.title;
  }
}

// These titles are already in lower case with no ellipsis, so they exercise the list of spellings
// itself. The last two differ only in the apostrophe, straight or typographic.
TEST(LockMenuPolicy, AcceptsEveryShippedSpelling) {
  const char* titles[] = {
      "lock screen",
      "锁定屏幕",
      "鎖定螢幕",
      "鎖定屏幕",
      "锁定荧幕",
      "画面をロック",
      "화면 잠금",
      "bildschirm sperren",
      "bloquear pantalla",
      "blocca schermo",
      "bloquear tela",
      "bloquear ecrã",
      "блокировать экран",
      "scherm vergrendelen",
      "verrouiller l'écran",
      "verrouiller l’écran",
  };
  for (const char* title : titles) EXPECT_TRUE(LockMenuPolicy::matches(title, "", false, false)) << title;
}

// "Quit Finder" is no lock title, so a match here can come only from the key. It needs both
// modifiers and a key that is exactly one q in either case; "qq" fails.
TEST(LockMenuPolicy, ControlCommandQMatchesWhateverTheTitle) {
  struct Case {
    const char* key;
    bool command;
    bool control;
    bool expected;
  };
  const Case cases[] = {
      {"Q", true, true, true},   {"q", true, true, true},  {"Q", true, false, false},
      {"Q", false, true, false}, {"w", true, true, false}, {"qq", true, true, false},
      {"", true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LockMenuPolicy::matches("Quit Finder", c.key, c.command, c.control), c.expected)
        << c.key << " command " << c.command << " control " << c.control;
  }
  // Without both modifiers the title still decides.
  EXPECT_TRUE(LockMenuPolicy::matches("Lock Screen", "Q", true, false));
}

TEST(LockMenuPolicy, LowerCasingIgnoresTheUsersLocale) {
  // Turkish lower-cases "I" to a dotless i, which would turn these titles into
  // no known spelling.
  const icu::Locale previous = icu::Locale::getDefault();
  // ICU calls do nothing when handed a status that already holds a failure, so it has to start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // The result is kept instead of checked here, because ICU's default locale is shared by the
  // whole process and must be restored before an expectation can fail. Both titles contain a
  // capital I, and É adds a letter outside ASCII.
  const bool matched = LockMenuPolicy::matches("BILDSCHIRM SPERREN", "", false, false) &&
                       LockMenuPolicy::matches("VERROUILLER L'ÉCRAN", "", false, false);
  icu::Locale::setDefault(previous, status);
  EXPECT_TRUE(matched);
}

// Each trigger must survive the trip to its raw text and back.
TEST(LockTrigger, RawValuesInTheOrderTheyAreTried) {
  std::vector<std::string> raw;
  for (const auto trigger : allLockTriggers) {
    raw.emplace_back(rawValue(trigger));
    EXPECT_EQ(fromRawValue<LockTrigger>(rawValue(trigger)), trigger);
  }
  // Comparing whole vectors fixes the order and the number of triggers as well as their spelling,
  // so adding or moving one means updating this list.
  EXPECT_EQ(raw, (std::vector<std::string>{"privateLogin", "appleMenu", "keyShortcut"}));
  // Parsing is exact: a different letter case, a trailing space or empty text gives nullopt rather
  // than a default trigger.
  for (const char* other : {"PrivateLogin", "applemenu", "keyShortcut ", ""}) {
    EXPECT_EQ(fromRawValue<LockTrigger>(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace brimvale
