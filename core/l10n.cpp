/*
 * Picks a display language from the environment or a pinned override and turns Chinese keys into
 * text for it. format gets its pattern from text, and text asks preferredLocalization on every
 * call, so a changed pin takes effect at the next lookup. The pin is the only state that changes,
 * and one mutex covers its reads and writes. Chinese needs no table here, because the key already
 * is the text to show.
 */
#include "core/l10n.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brimvale::L10n {

namespace {
constexpr Entry kEnglish[] = {
#include "translations/localizable_en.inc"
};

// Built on first use and never freed, so lookups still work while other static objects are being
// destroyed. The map holds views into kEnglish, and emplace keeps the first entry if a key occurs
// twice.
const std::unordered_map<std::string_view, std::string_view>& englishTable() {
  static const auto* table = [] {
    auto* map = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& e : kEnglish) map->emplace(e.key, e.english);
    return map;
  }();
  return *table;
}

std::mutex gMutex;
std::string gPinned;

std::string pinned() {
  std::lock_guard lock(gMutex);
  return gPinned;
}

// Maps one POSIX language entry ("zh_CN.UTF-8", "en_GB", "C") to a shipped table.
std::string shippedFor(std::string_view entry) {
  if (entry.starts_with("zh")) return "zh";
  if (entry.starts_with("en")) return "en";
  return {};
}
}  // namespace

void setLanguageForTesting(std::string language) {
  std::lock_guard lock(gMutex);
  gPinned = std::move(language);
}

std::string preferredLocalization() {
  // A pin without a table, such as "fr", gives "en" and does not fall through to the environment.
  if (auto p = pinned(); !p.empty()) return shippedFor(p).empty() ? "en" : shippedFor(p);
  // LANGUAGE is an ordered, colon-separated preference list; the others name one locale.
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr && *list != '\0') {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // For "fr:zh_CN:en" the first entry gives nothing and the second returns "zh". After the
      // last colon find gives npos, and substr then takes the whole remainder.
      if (auto s = shippedFor(rest.substr(0, colon)); !s.empty()) return s;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // The first variable that is set decides alone: LC_ALL=fr_FR with LANG=zh_CN gives "en", not
    // "zh".
    auto s = shippedFor(value);
    return s.empty() ? "en" : s;
  }
  return "en";
}

bool isEnglish() {
  return !preferredLocalization().starts_with("zh");
}

std::string text(std::string_view key) {
  if (preferredLocalization() == "en") {
    const auto& table = englishTable();
    if (auto it = table.find(key); it != table.end()) return std::string(it->second);
  }
  return std::string(key);
}

std::string format(std::string_view key, const std::vector<Argument>& arguments) {
  const std::string pattern = text(key);
  std::string out;
  out.reserve(pattern.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out.push_back(pattern[i]);
      continue;
    }
    const std::string_view rest = std::string_view(pattern).substr(i + 1);
    std::size_t length = 0;
    bool wantsInteger = false;
    if (rest.starts_with("%")) {
      out.push_back('%');
      ++i;
      continue;
    }
    if (rest.starts_with("lld")) {
      length = 3;
      wantsInteger = true;
    } else if (rest.starts_with("d")) {
      length = 1;
      wantsInteger = true;
    } else if (rest.starts_with("@")) {
      length = 1;
    }
    if (length == 0) {  // Not a placeholder we know: keep it as written.
      out.push_back('%');
      continue;
    }
    const Argument* argument = next < arguments.size() ? &arguments[next] : nullptr;
    const bool fits = argument != nullptr && (wantsInteger ? std::holds_alternative<std::int64_t>(*argument)
                                                           : std::holds_alternative<std::string>(*argument));
    if (fits) {
      if (wantsInteger) {
        out += std::to_string(std::get<std::int64_t>(*argument));
      } else {
        out += std::get<std::string>(*argument);
      }
      // Advances only when an argument is used, so a misfit is offered to the next placeholder:
      // "%d %@" with the single text "x" becomes "%d x".
      ++next;
    } else {
      out.append(pattern, i, length + 1);
    }
    i += length;
  }
  return out;
}

std::vector<Entry> entries() {
  return {std::begin(kEnglish), std::end(kEnglish)};
}

}  // namespace brimvale::L10n
