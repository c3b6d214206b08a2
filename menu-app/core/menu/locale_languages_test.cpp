/*
 * Runs a table of environments through preferredLanguagesFromLocale, then checks which menu
 * language two such lists resolve to.
 */
#include "core/menu/locale_languages.h"

#include <gtest/gtest.h>

#include <map>

#include "core/texts/localization.h"

namespace trelm::menu {
namespace {

TEST(PreferredLanguagesFromLocale, Variables) {
  using Env = std::map<std::string, std::string, std::less<>>;
  // Each case pairs the variables that are set with the languages expected, in order of
  // preference.
  struct Case {
    Env env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh_CN"}},
      {{{"LANGUAGE", "zh_TW:zh_CN:en"}, {"LANG", "zh_CN.UTF-8"}}, {"zh_TW", "zh_CN", "en"}},
      {{{"LANGUAGE", ""}, {"LC_ALL", "en_GB.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {"en_GB"}},
      {{{"LC_MESSAGES", "zh_HK.UTF-8@stroke"}}, {"zh_HK"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LC_ALL", "POSIX"}, {"LANG", "zh_CN.UTF-8"}}, {}},  // the first set variable decides
      {{}, {}},
  };
  for (const auto& c : cases) {
    // A name missing from the map reads as unset, while an empty value is passed on, which the
    // LANGUAGE="" case relies on.
    const auto got = preferredLanguagesFromLocale([&](std::string_view name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(got, c.want);
  }
  // What a Chinese desktop's locale resolves to.
  EXPECT_EQ(resolveMenuLanguage(MenuLanguageChoice::system, {"zh_CN"}),
            MenuLanguage::simplifiedChinese);
  // The leading zh_TW does not count as Simplified Chinese, and the zh_CN behind it does not
  // change the result.
  EXPECT_EQ(resolveMenuLanguage(MenuLanguageChoice::system, {"zh_TW", "zh_CN"}), MenuLanguage::english);
}

}  // namespace
}  // namespace trelm::menu
