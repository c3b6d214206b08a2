#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::menu {

// The user's choice of text language, in the order of the Language submenu.
enum class MenuLanguageChoice { system, en, zhHans };
// The resolved text language.
enum class MenuLanguage { english, simplifiedChinese };

// "system", "en", "zh-Hans".
std::string_view menuLanguageChoiceText(MenuLanguageChoice choice);
// The choice a raw text names exactly (case matters), none for any other text.
std::optional<MenuLanguageChoice> parseMenuLanguageChoice(std::string_view text);

// The choice in force: the environment variable TRELM_MENU_LANGUAGE when it holds one of the
// three values exactly, else the stored user default ("zh-Hans", "en"; anything else,
// "system" and none included, counts as "system").
MenuLanguageChoice currentMenuLanguageChoice(const std::optional<std::string>& environment,
                                             const std::optional<std::string>& stored);

// Only the first preferred language counts: lower-cased and split at "-" and "_", it gives
// Simplified Chinese when its first part is "zh" and no part names a traditional script or
// region.
MenuLanguage resolveMenuLanguage(MenuLanguageChoice choice,
                                 const std::vector<std::string>& preferred);

// One value filled into a placeholder: a text as it is, an integer in decimal.
class TextArg {
 public:
  TextArg(std::string text) : text_(std::move(text)) {}
  TextArg(std::string_view text) : text_(text) {}
  TextArg(const char* text) : text_(text) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  TextArg(T number) : text_(std::to_string(number)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
using TextArgs = std::vector<TextArg>;

// Replaces each valid {n} (0 <= n < args.size()) by argument n; with no arguments the text is
// returned unchanged. Anything that is not a valid placeholder stays as written.
std::string fillPlaceholders(std::string_view text, const TextArgs& args);

// The text to show for an English key: its Simplified Chinese entry in that language when the
// table has one, else the key; placeholders are filled after the lookup.
std::string localized(std::string_view key, const TextArgs& args, MenuLanguage language);
// The same in the language in force.
std::string localized(std::string_view key, const TextArgs& args = {});

// What the language in force is resolved from; the application installs its platform's.
struct MenuLanguageInputs {
  std::optional<std::string> environment;  // TRELM_MENU_LANGUAGE
  std::optional<std::string> stored;       // the user default TrelmMenuLanguage
  std::vector<std::string> preferred;      // the system's preferred languages, first first
};
using MenuLanguageInputsSource = std::function<MenuLanguageInputs()>;
// Installed once at start, before any text is looked up on another thread.
void setMenuLanguageInputsSource(MenuLanguageInputsSource source);

// The cached language, resolved from the installed inputs on first use. Every thread that
// fills the cache computes the same value from the same inputs, so no lock is needed.
MenuLanguage menuLanguageInForce();
std::optional<MenuLanguage> cachedMenuLanguage();
void setCachedMenuLanguage(MenuLanguage language);
// Cleared only after a new choice is stored: the next lookup resolves the language again.
void resetCachedMenuLanguage();

}  // namespace trelm::menu
