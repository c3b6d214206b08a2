/*
 * Reads the locale variables through the given lookup function and reduces each value to a bare
 * language name, most preferred first.
 */
#include "core/menu/locale_languages.h"

#include "base/strings.h"

namespace trelm::menu {
namespace {

std::string languageOfLocale(std::string_view locale) {
  // Cut before the comparison, so that "C.UTF-8" is recognised as "C".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return "";
  return std::string(locale);
}

}  // namespace

std::vector<std::string> preferredLanguagesFromLocale(
    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  std::vector<std::string> languages;
  if (auto list = getenv("LANGUAGE"); list && !list->empty()) {
    for (const auto part : base::Split(*list, ":")) {
      if (auto language = languageOfLocale(part); !language.empty()) languages.push_back(language);
    }
    // A list holding nothing but C or POSIX entries falls through to the variables below.
    if (!languages.empty()) return languages;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = getenv(name); value && !value->empty()) {
      if (auto language = languageOfLocale(*value); !language.empty())
        languages.push_back(language);
      // The first non-empty variable decides even when it names no language: LC_ALL=POSIX hides
      // LANG.
      break;
    }
  }
  return languages;
}

}  // namespace trelm::menu
