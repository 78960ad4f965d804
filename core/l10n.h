#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimvale::L10n {

// One argument of a format: %d and %lld take integers, %@ takes text.
using Argument = std::variant<std::int64_t, std::string>;

// Looks the development-language (Chinese) text up in the translation table for
// the user's language; the key itself is the fallback.
std::string text(std::string_view key);

// Looks the key up, then fills %d, %lld, %@ and %% with the arguments. Type-safe:
// a placeholder whose argument is missing or of the other type is left as written
// (never a crash, never a read out of bounds); surplus arguments are ignored.
std::string format(std::string_view key, const std::vector<Argument>& arguments);

// True unless the preferred localization begins with "zh".
bool isEnglish();

// The preferred localization: the first of the user's languages (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG) that has a table ("zh" or "en"), else "en".
std::string preferredLocalization();

// Tests pin the language; an empty text restores the environment's choice.
void setLanguageForTesting(std::string language);

// Read-only view of the table, for tests that check every key has a translation.
struct Entry {
  std::string_view key;
  std::string_view english;
};
std::vector<Entry> entries();

}  // namespace brimvale::L10n
