/*
 * Checks the menu's text localization in three layers: which language applies, how placeholders
 * are filled, and what the Simplified Chinese table holds. The language and placeholder functions
 * are called directly with tables of cases. LocalizedTest goes through the process-wide inputs
 * source and cached language, so its fixture clears both around its tests. The table tests walk
 * the translation pairs and use two counting helpers to compare each translation with its English
 * key.
 */
#include "core/texts/localization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "core/texts/zh_hans_table.h"

namespace trelm::menu {
namespace {

using enum MenuLanguage;

TEST(ResolveMenuLanguage, OnlyTheFirstPreferredTagCounts) {
  struct Case {
    std::vector<std::string> preferred;
    MenuLanguage want;
  };
  // The rows turn on whole parts of the tag: "zho" is not "zh", so it gives English, while the
  // empty part in "zh--Hans" names no region and changes nothing. A region is enough to rule out
  // Simplified Chinese even next to "Hans", as in "zh-Hans-TW".
  const Case cases[] = {
      {{"zh-Hans-CN"}, simplifiedChinese}, {{"zh_CN"}, simplifiedChinese},
      {{"ZH"}, simplifiedChinese},         {{"zh"}, simplifiedChinese},
      {{"zh-Hans-SG"}, simplifiedChinese}, {{"zh--Hans"}, simplifiedChinese},
      {{"zh-Hant-TW"}, english},           {{"zh-HK"}, english},
      {{"zh_MO"}, english},                {{"zh-Hans-TW"}, english},
      {{"zh-Hant"}, english},              {{"zh-TW"}, english},
      {{"zh-Hant-CN"}, english},           {{"zh_HK"}, english},
      {{"ZH-HANT"}, english},              {{"zho"}, english},
      {{"en-US"}, english},                {{}, english},
      {{""}, english},                     {{"en-GB", "zh-Hans"}, english},
      {{"zh-Hans", "en"}, simplifiedChinese},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveMenuLanguage(MenuLanguageChoice::system, c.preferred), c.want)
        << ::testing::PrintToString(c.preferred);
  }
  // An explicit choice must ignore the preferred list, so each call passes a list that would
  // resolve to the other language.
  EXPECT_EQ(resolveMenuLanguage(MenuLanguageChoice::en, {"zh-Hans"}), english);
  EXPECT_EQ(resolveMenuLanguage(MenuLanguageChoice::zhHans, {"en-US"}), simplifiedChinese);
}

TEST(CurrentMenuLanguageChoice, EnvironmentThenStoredChoice) {
  using enum MenuLanguageChoice;
  struct Case {
    std::optional<std::string> environment, stored;
    MenuLanguageChoice want;
  };
  // An unknown environment value falls through to the stored choice instead of meaning "system":
  // an empty variable with "en" stored gives en. An unknown stored value has nothing left to fall
  // through to and ends as system.
  const Case cases[] = {
      {std::nullopt, std::nullopt, system},
      {"en", "zh-Hans", en},              // the environment wins over the stored choice
      {"zh-Hans", "en", zhHans},
      {"system", "zh-Hans", system},      // "system" in the environment is a choice too
      {"zh-hans", "zh-Hans", zhHans},     // lower case is not a value: the stored one applies
      {"ZH-HANS", std::nullopt, system},
      {"", "en", en},
      {std::nullopt, "fr", system},
      {std::nullopt, "system", system},
      {std::nullopt, "zh-hans", system},
      {std::nullopt, "", system},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(currentMenuLanguageChoice(c.environment, c.stored), c.want)
        << c.environment.value_or("<none>") << " / " << c.stored.value_or("<none>");
  }
}

TEST(FillPlaceholders, ValidPlaceholdersOnly) {
  struct Case {
    std::string text;
    TextArgs args;
    std::string want;
  };
  // The expected results fix how an index is read: a sign and leading zeros are accepted, so
  // "{+1}" is argument 1 and "{00}" is argument 0. "{-1}" and the number too large for an integer
  // are no valid index and must stay as text, not wrap round to one. In "{{0}}" only the inner
  // braces belong to the placeholder.
  const Case cases[] = {
      {"{0} and {1}", {"a"}, "a and {1}"},
      {"{0} and {1}", {}, "{0} and {1}"},
      {"{1} before {0}", {"a", "b"}, "b before a"},
      {"{0}, {0} and {0}", {"x"}, "x, x and x"},
      {"{a} {} {2}", {"a", "b"}, "{a} {} {2}"},
      {"{-1} {+1}", {"a", "b"}, "{-1} b"},
      {"{ 0}", {"a"}, "{ 0}"},
      {"lone { and lone }", {"a"}, "lone { and lone }"},
      {"{{0}}", {"a"}, "{a}"},
      {"{0", {"a"}, "{0"},
      {"{99999999999999999999999}", {"a"}, "{99999999999999999999999}"},
      {"{00}", {"a"}, "a"},
      {"{0} ms", {42}, "42 ms"},
      {"{0}", {std::int64_t{-7}}, "-7"},
      {"no placeholder", {"unused"}, "no placeholder"},
      {"{0}", {"{1}", "b"}, "{1}"},  // a filled value is not scanned again
  };
  for (const auto& c : cases) EXPECT_EQ(fillPlaceholders(c.text, c.args), c.want) << c.text;
}

// The inputs source and the cached language outlive a single test, so a language cached by an
// earlier test in the same process must not decide this one's texts.
class LocalizedTest : public ::testing::Test {
 protected:
  void SetUp() override { resetCachedMenuLanguage(); }
  void TearDown() override {
    // A source installed by a test can capture that test's locals by reference. They are gone once
    // the test body returns, so the source must not be called again.
    setMenuLanguageInputsSource(nullptr);
    resetCachedMenuLanguage();
  }
};

// The language is passed in each call, so this test needs no inputs source.
TEST_F(LocalizedTest, LooksUpThenFills) {
  EXPECT_EQ(localized("OK", {}, simplifiedChinese), "正常");
  EXPECT_EQ(localized("OK", {}, english), "OK");
  // The translation places the placeholders in another order.
  EXPECT_EQ(localized("{0} on {1}", {"Safari", "MacBook"}, simplifiedChinese),
            "MacBook 上的 Safari");
  EXPECT_EQ(localized("{0} on {1}", {"Safari", "MacBook"}, english), "Safari on MacBook");
  // A placeholder written twice in the translation is filled twice.
  EXPECT_EQ(localized("{0} answers, but does not accept this device. {1} may have removed this "
                      "device from their trelm: ask {1} to add it again.",
                      {"tokyo", "Ana"}, simplifiedChinese),
            "tokyo 有应答,但不收这台设备。也许 Ana 把这台从他的 trelm 里移除了:请 Ana "
            "重新加上它。");
  // Mixes both kinds of argument: 409 becomes decimal text and the second is taken as it is.
  EXPECT_EQ(localized("Guardian request failed ({0}, code={1}).", {409, "guardian_busy"},
                      simplifiedChinese),
            "Guardian 请求失败（409，code=guardian_busy）。");
  // A key the table lacks shows in English, placeholders filled.
  EXPECT_EQ(localized("Not in the table {0}", {7}, simplifiedChinese), "Not in the table 7");
}

TEST_F(LocalizedTest, LanguageInForceIsResolvedOnceUntilReset) {
  MenuLanguageInputs inputs{.environment = std::nullopt, .stored = std::nullopt,
                            .preferred = {"zh-Hans-CN"}};
  int resolutions = 0;
  // The capture by reference lets the later edits of inputs reach the next resolution without
  // installing a new source.
  setMenuLanguageInputsSource([&] {
    ++resolutions;
    return inputs;
  });
  EXPECT_EQ(localized("Settings"), "设置");
  inputs.stored = "en";  // a new choice is not noticed until the cache is reset
  EXPECT_EQ(localized("Settings"), "设置");
  // Two lookups with one resolution show that the second was answered from the cache.
  EXPECT_EQ(resolutions, 1);
  resetCachedMenuLanguage();
  EXPECT_EQ(localized("Settings"), "Settings");
  inputs.environment = "zh-Hans";  // the environment wins over the stored "en"
  resetCachedMenuLanguage();
  EXPECT_EQ(menuLanguageInForce(), simplifiedChinese);
}

// A multiset keeps repeats, so a translation that uses {1} once where the key has it twice
// compares unequal, while a different order compares equal.
std::multiset<std::string> placeholders(std::string_view text) {
  static const std::regex kPlaceholder(R"(\{-?\d+\})");
  std::multiset<std::string> found;
  // The regex iterator walks std::string iterators and its matches point into that string, so the
  // copy has to live until the loop ends.
  const std::string copy(text);
  for (auto it = std::sregex_iterator(copy.begin(), copy.end(), kPlaceholder);
       it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  // Moving on by one character would also count overlapping matches; "trelm" cannot overlap
  // itself, so here each word counts once.
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ZhHansTable, EveryKeyHasATranslationKeepingItsPlaceholders) {
  const auto pairs = zhHansTranslationPairs();
  // Adding or removing a table row means changing this number too.
  EXPECT_EQ(pairs.size(), 608u);
  std::set<std::string_view> keys;
  for (const auto& pair : pairs) {
    // The lookup map keeps the first row of a repeated key, so a second translation would never be
    // shown.
    EXPECT_TRUE(keys.insert(pair.english).second) << "twice: " << pair.english;
    EXPECT_FALSE(pair.zh_hans.empty()) << pair.english;
    EXPECT_EQ(placeholders(pair.zh_hans), placeholders(pair.english)) << pair.english;
    // The product word stays as it is in every translation.
    EXPECT_EQ(occurrences(pair.zh_hans, "trelm"), occurrences(pair.english, "trelm"))
        << pair.english;
    // Goes through the lookup map, where the checks above read the list directly.
    EXPECT_EQ(zhHansTranslation(pair.english), pair.zh_hans);
  }
  EXPECT_EQ(zhHansTranslation("not a key"), std::nullopt);
}

// Pins the exact wording of chosen rows, so a reworded translation has to be changed here as well.
// The comparison is by bytes: a full-width colon does not equal an ASCII one.
TEST(ZhHansTable, TellingRows) {
  const std::map<std::string_view, std::string_view> telling = {
      {"Follow System", "跟随系统"},
      {"OK", "正常"},
      {"Protection", "保护"},
      {"Off", "已关闭"},
      {"Paused for {0} — up to {1} min", "已暂停（{0}）—— 最多 {1} 分钟"},
      {"Guardian request failed ({0}, code={1}).", "Guardian 请求失败（{0}，code={1}）。"},
      {"{0} connections · outside trelm since {1}", "{0} 条连接 · {1} 起在 trelm 之外"},
      {"{0}m ago", "{0} 分钟前"},
      {"{0}… {1}s", "{0}… {1} 秒"},
      {"trelm: Protected, {0} ms", "trelm：受保护，{0} ms"},
      {"Quit trelm…", "退出 trelm…"},
      {"Servers…", "服务器…"},
      {"Check for Problems", "检查问题"},
      {"Show Details", "显示详情"},
      {"Cancel", "取消"},
      {"Language", "语言"},
      {"Settings", "设置"},
      {"{0}: {1}", "{0}：{1}"},
      {"{0} answers, but does not accept this device. {1} may have removed this device from "
       "their trelm: ask {1} to add it again.",
       "{0} 有应答,但不收这台设备。也许 {1} 把这台从他的 trelm 里移除了:请 {1} 重新加上它。"},
      {"Check for Problems to see what needs attention.", "点击“检查问题”查看需要处理的事项。"},
  };
  for (const auto& [english, chinese] : telling) {
    // The lookup gives an optional, so a key missing from the table fails here too.
    EXPECT_EQ(zhHansTranslation(english), chinese) << english;
  }
}

}  // namespace
}  // namespace trelm::menu
