#include "core/session_policy.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

namespace brimvale {

namespace {

// UTF-8 to UTF-16, refusing malformed input. Replacing bad bytes with U+FFFD would
// make two different malformed texts compare equal, so they stay apart instead.
std::optional<icu::UnicodeString> unicode(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const auto length = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8(nullptr, 0, &needed, text.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString result;
  UChar* buffer = result.getBuffer(needed);
  if (buffer == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  u_strFromUTF8(buffer, needed, nullptr, text.data(), length, &status);
  result.releaseBuffer(U_SUCCESS(status) ? needed : 0);
  if (U_FAILURE(status)) return std::nullopt;
  return result;
}

// The composed (NFC) form, so that canonically equivalent texts become identical.
icu::UnicodeString composed(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return text;
  icu::UnicodeString result = nfc->normalize(text, status);
  return U_SUCCESS(status) ? result : text;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// String equality under Unicode canonical equivalence (a precomposed and a
// decomposed e-acute are equal); no case folding.
bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII has no decompositions, so unequal ASCII texts are never equivalent.
  if (isASCII(a) && isASCII(b)) return false;
  const auto left = unicode(a);
  const auto right = unicode(b);
  if (!left || !right) return false;
  return composed(*left) == composed(*right);
}

// Lower-casing that does not depend on the user's locale: a Turkish user's "I"
// still becomes "i".
icu::UnicodeString lowercased(icu::UnicodeString text) {
  return text.toLower(icu::Locale::getRoot());
}

// Removes every "..." from left to right, never overlapping.
icu::UnicodeString withoutThreeFullStops(const icu::UnicodeString& text) {
  icu::UnicodeString result;
  const int32_t length = text.length();
  int32_t i = 0;
  while (i < length) {
    if (i + 2 < length && text.charAt(i) == u'.' && text.charAt(i + 1) == u'.' &&
        text.charAt(i + 2) == u'.') {
      i += 3;
      continue;
    }
    result.append(text.charAt(i));
    ++i;
  }
  return result;
}

// Trims Unicode white space, which covers the space separators, tab and every
// line and paragraph break. All of them are single UTF-16 units.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && u_isUWhiteSpace(text.charAt(start))) ++start;
  while (end > start && u_isUWhiteSpace(text.charAt(end - 1))) --end;
  return icu::UnicodeString(text, start, end - start);
}

// The titles the system gives its screen-lock menu item in the languages it ships,
// already lower-case and composed.
const std::vector<icu::UnicodeString>& lockTitles() {
  static const std::vector<icu::UnicodeString> titles = [] {
    constexpr std::array<std::string_view, 16> spellings{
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
    std::vector<icu::UnicodeString> result;
    for (const auto spelling : spellings) result.push_back(composed(*unicode(spelling)));
    return result;
  }();
  return titles;
}

}  // namespace

namespace SessionPolicy {

LockState state(bool ownConsoleSession, std::optional<bool> lockFlag, bool calibrated) {
  if (!ownConsoleSession) return LockState::unknown;
  if (lockFlag) return *lockFlag ? LockState::locked : LockState::unlocked;
  // Without a flag the session is only known to be unlocked once this build has
  // shown that locking does set the flag.
  return calibrated ? LockState::unlocked : LockState::unknown;
}

bool mayExecute(const std::optional<std::string>& expectedBoot,
                const std::optional<std::string>& expectedRevision, std::string_view boot,
                std::string_view revision) {
  return expectedBoot && canonicallyEqual(*expectedBoot, boot) && expectedRevision &&
         canonicallyEqual(*expectedRevision, revision);
}

}  // namespace SessionPolicy

namespace CalibrationPolicy {

std::optional<std::string> verifiedBuild(const std::optional<std::string>& stored,
                                         const std::optional<std::string>& currentBuild,
                                         std::string_view legacyCurrentDisplay) {
  if (!currentBuild || currentBuild->empty()) return std::nullopt;
  if (!stored) return std::nullopt;
  if (canonicallyEqual(*stored, *currentBuild)) return currentBuild;
  // Older records hold the human-readable version; they still cover this build,
  // and the caller rewrites them in the build-identifier form.
  if (!legacyCurrentDisplay.empty() && canonicallyEqual(*stored, legacyCurrentDisplay)) return currentBuild;
  return std::nullopt;
}

}  // namespace CalibrationPolicy

namespace LockMenuPolicy {

bool matches(std::string_view title, std::string_view keyEquivalent, bool command, bool control) {
  if (command && control) {
    if (const auto key = unicode(keyEquivalent);
        key && composed(lowercased(*key)) == icu::UnicodeString(u"q")) {
      return true;
    }
  }
  const auto text = unicode(title);
  if (!text) return false;
  icu::UnicodeString normalised = lowercased(*text);
  normalised.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x2026)), icu::UnicodeString());
  normalised = composed(trimmed(withoutThreeFullStops(normalised)));
  const auto& titles = lockTitles();
  return std::find(titles.begin(), titles.end(), normalised) != titles.end();
}

}  // namespace LockMenuPolicy

namespace {
constexpr std::array<std::string_view, 3> kTriggers{"privateLogin", "appleMenu", "keyShortcut"};
}  // namespace

std::string_view rawValue(LockTrigger trigger) {
  return kTriggers.at(static_cast<std::size_t>(trigger));
}

template <>
std::optional<LockTrigger> fromRawValue<LockTrigger>(std::string_view raw) {
  for (std::size_t i = 0; i < kTriggers.size(); ++i) {
    if (kTriggers[i] == raw) return static_cast<LockTrigger>(i);
  }
  return std::nullopt;
}

}  // namespace brimvale
