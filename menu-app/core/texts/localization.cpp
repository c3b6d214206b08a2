/*
 * Decides which language the menu speaks and turns English keys into display text. The language in
 * force comes from the cache or, when that is empty, from the installed inputs: first the
 * environment, then the stored choice, then the system's preferred languages. localized uses the
 * key itself as the English text and as the fallback for a missing translation, then fills in the
 * numbered placeholders.
 */
#include "core/texts/localization.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>

#include "core/texts/zh_hans_table.h"

namespace trelm::menu {
namespace {

// The cached language as an integer: -1 none, else the MenuLanguage's value.
std::atomic<int> g_cached_language{-1};
// Created on first use, so it is ready even for a call made during static initialization. Unlike
// the cached language it is not atomic; install the source before other threads ask for texts.
MenuLanguageInputsSource& inputsSource() {
  static MenuLanguageInputsSource source;
  return source;
}

// Splits a tag into lower-case parts and drops empty ones: "zh-Hant_TW" gives zh, hant and tw.
std::vector<std::string> languageTagParts(std::string_view tag) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : tag) {
    if (c == '-' || c == '_') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before it is used again.
      current.clear();
      continue;
    }
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    current.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// The index a placeholder's inner text names, when it is a decimal integer (optional sign).
std::optional<long long> placeholderIndex(std::string_view inner) {
  if (inner.empty()) return std::nullopt;
  std::string_view digits = inner;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    // The sign is taken off by hand because std::from_chars does not accept a leading plus.
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  long long value = 0;
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for long long ends here, and its placeholder stays in the text as written.
  if (failed != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::string_view menuLanguageChoiceText(MenuLanguageChoice choice) {
  switch (choice) {
    case MenuLanguageChoice::en:
      return "en";
    case MenuLanguageChoice::zhHans:
      return "zh-Hans";
    case MenuLanguageChoice::system:
      break;
  }
  return "system";
}

// Compares with the texts of menuLanguageChoiceText, so reading and writing cannot drift apart. A
// new choice must also join this list.
std::optional<MenuLanguageChoice> parseMenuLanguageChoice(std::string_view text) {
  for (const auto choice :
       {MenuLanguageChoice::system, MenuLanguageChoice::en, MenuLanguageChoice::zhHans}) {
    if (text == menuLanguageChoiceText(choice)) return choice;
  }
  return std::nullopt;
}

// A recognized environment value wins, even "system" over a stored "en". An unrecognized one is
// passed over in favour of the stored choice.
MenuLanguageChoice currentMenuLanguageChoice(const std::optional<std::string>& environment,
                                             const std::optional<std::string>& stored) {
  if (environment) {
    if (auto choice = parseMenuLanguageChoice(*environment)) return *choice;
  }
  if (stored == "zh-Hans") return MenuLanguageChoice::zhHans;
  if (stored == "en") return MenuLanguageChoice::en;
  return MenuLanguageChoice::system;
}

MenuLanguage resolveMenuLanguage(MenuLanguageChoice choice,
                                 const std::vector<std::string>& preferred) {
  if (choice == MenuLanguageChoice::en) return MenuLanguage::english;
  if (choice == MenuLanguageChoice::zhHans) return MenuLanguage::simplifiedChinese;
  if (preferred.empty()) return MenuLanguage::english;
  // Only the first preferred language counts; Chinese further down the list does not change the
  // result.
  const auto parts = languageTagParts(preferred.front());
  if (parts.empty() || parts.front() != "zh") return MenuLanguage::english;
  constexpr std::array<std::string_view, 4> kTraditional = {"hant", "tw", "hk", "mo"};
  // A tag that marks traditional script or one of these regions gets English, since the only
  // translation is simplified: "zh-TW" gives English, "zh" and "zh-Hans-CN" give Chinese.
  for (const auto& part : parts) {
    if (std::find(kTraditional.begin(), kTraditional.end(), part) != kTraditional.end()) {
      return MenuLanguage::english;
    }
  }
  return MenuLanguage::simplifiedChinese;
}

// Without arguments the text comes back untouched, braces included. Otherwise one pass fills it:
// "{0}… {1}s" with Connecting and 7 gives "Connecting… 7s".
std::string fillPlaceholders(std::string_view text, const TextArgs& args) {
  if (args.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    const std::size_t close = text.find('}', open + 1);
    if (close != std::string_view::npos) {
      const auto index = placeholderIndex(text.substr(open + 1, close - open - 1));
      if (index && *index >= 0 && static_cast<unsigned long long>(*index) < args.size()) {
        // The inserted text goes straight to the output and is never scanned, so braces in an
        // argument cannot pull in another one.
        out.append(args[static_cast<std::size_t>(*index)].text());
        at = close + 1;
        continue;
      }
    }
    // Only the brace itself is copied and the scan resumes right after it, so in "{{0}" the first
    // brace stays and the {0} behind it is still filled.
    out.push_back('{');
    at = open + 1;
  }
  return out;
}

std::string localized(std::string_view key, const TextArgs& args, MenuLanguage language) {
  std::string_view text = key;
  if (language == MenuLanguage::simplifiedChinese) {
    if (auto translation = zhHansTranslation(key)) text = *translation;
  }
  return fillPlaceholders(text, args);
}

std::string localized(std::string_view key, const TextArgs& args) {
  return localized(key, args, menuLanguageInForce());
}

// Does not touch the cache: a language already resolved stays in force until
// resetCachedMenuLanguage is called.
void setMenuLanguageInputsSource(MenuLanguageInputsSource source) {
  inputsSource() = std::move(source);
}

// Resolves once and caches the result, so later changes to the environment or the stored choice
// show only after a reset.
MenuLanguage menuLanguageInForce() {
  if (auto cached = cachedMenuLanguage()) return *cached;
  MenuLanguageInputs inputs;
  if (inputsSource()) inputs = inputsSource()();
  const MenuLanguage language = resolveMenuLanguage(
      currentMenuLanguageChoice(inputs.environment, inputs.stored), inputs.preferred);
  setCachedMenuLanguage(language);
  return language;
}

std::optional<MenuLanguage> cachedMenuLanguage() {
  // Relaxed order is enough because the integer stands alone and no other data is published with
  // it.
  const int value = g_cached_language.load(std::memory_order_relaxed);
  if (value < 0) return std::nullopt;
  return static_cast<MenuLanguage>(value);
}

void setCachedMenuLanguage(MenuLanguage language) {
  g_cached_language.store(static_cast<int>(language), std::memory_order_relaxed);
}

void resetCachedMenuLanguage() { g_cached_language.store(-1, std::memory_order_relaxed); }

}  // namespace trelm::menu
