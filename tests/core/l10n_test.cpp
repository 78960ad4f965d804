#include "core/l10n.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace brimvale {
namespace {

class L10nTest : public testing::Test {
 protected:
  void TearDown() override { L10n::setLanguageForTesting(""); }
};

TEST_F(L10nTest, ChineseShowsTheKeyAndEnglishItsTranslation) {
  const std::string key = "服务器请求失败（HTTP %d）。";
  L10n::setLanguageForTesting("zh_CN.UTF-8");
  EXPECT_EQ(L10n::text(key), key);
  EXPECT_EQ(L10n::format(key, {std::int64_t{502}}), "服务器请求失败（HTTP 502）。");
  EXPECT_FALSE(L10n::isEnglish());

  L10n::setLanguageForTesting("en_US");
  EXPECT_EQ(L10n::format(key, {std::int64_t{502}}), "The server request failed (HTTP 502).");
  EXPECT_TRUE(L10n::isEnglish());
  // A text without an entry is shown as written, in any language.
  EXPECT_EQ(L10n::text("没有翻译的文字"), "没有翻译的文字");
  EXPECT_EQ(L10n::format("没有翻译 %@", {std::string("x")}), "没有翻译 x");
}

TEST_F(L10nTest, PreferredLocalizationFollowsTheZhPrefixRule) {
  const std::map<std::string, bool> english{{"zh", false},   {"zh_TW", false}, {"zh-Hant", false},
                                            {"en_GB", true}, {"fr_FR", true},  {"C", true},
                                            {"de", true}};
  for (const auto& [language, isEnglish] : english) {
    L10n::setLanguageForTesting(language);
    EXPECT_EQ(L10n::isEnglish(), isEnglish) << language;
  }
}

TEST_F(L10nTest, FormatIsTypeSafeWhateverTheTemplateSays) {
  struct Case {
    std::string pattern;
    std::vector<L10n::Argument> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"%d and %@", {std::int64_t{-7}, std::string("x")}, "-7 and x"},
      {"%lld", {std::int64_t{INT64_MIN}}, "-9223372036854775808"},
      {"100%% %d%%", {std::int64_t{5}}, "100% 5%"},
      {"%d", {}, "%d"},                                  // missing argument
      {"%@ %@", {std::string("a")}, "a %@"},             // one too few
      {"%d", {std::string("text")}, "%d"},               // a text for an integer
      {"%@", {std::int64_t{1}}, "%@"},                   // an integer for a text
      {"%d: %@", {std::string("name")}, "%d: name"},     // a mismatch does not consume
      {"%s %x %n %", {std::string("a")}, "%s %x %n %"},  // unknown conversions stay as written
      {"%@", {std::string("%d %@ %%")}, "%d %@ %%"},     // an argument is never a template
      {"none", {std::int64_t{1}, std::string("extra")}, "none"},
  };
  L10n::setLanguageForTesting("zh");
  for (const auto& c : cases) EXPECT_EQ(L10n::format(c.pattern, c.arguments), c.expected) << c.pattern;
}

// The table is shared by every part of the product; these are the faults a bad
// line in it would cause at run time.
TEST_F(L10nTest, TheTableIsConsistent) {
  const std::regex placeholder("%(lld|d|@|%)");
  auto placeholders = [&](std::string_view text) {
    std::vector<std::string> found;
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator();
         ++it) {
      found.push_back(it->str());
    }
    return found;
  };
  std::set<std::string_view> keys;
  for (const auto& entry : L10n::entries()) {
    EXPECT_TRUE(keys.insert(entry.key).second) << "duplicate key " << entry.key;
    EXPECT_FALSE(entry.english.empty()) << entry.key;
    EXPECT_EQ(placeholders(entry.key), placeholders(entry.english)) << entry.key;
  }
}

}  // namespace
}  // namespace brimvale
