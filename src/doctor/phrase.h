// A translatable sentence: its key is the English text with {0}-style placeholders, and its
// arguments are plain texts or sentences of their own. A client with its own translation of a
// key fills the arguments into it; every other client shows the English rendering.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::doctor {

struct PhraseArg;

// The empty key is the empty phrase: "no text" wherever a phrase is optional.
struct Phrase {
  std::string Key;
  std::vector<PhraseArg> Args;

  bool Empty() const { return Key.empty(); }
  // The key with each readable in-range placeholder replaced by its argument's rendering;
  // anything else between braces stays as written.
  std::string String() const;
  bool operator==(const Phrase& other) const;
};

// Exactly one of a text and a nested phrase. The nested phrase never changes once made, so
// copies may share it.
struct PhraseArg {
  std::string Text;
  std::shared_ptr<const Phrase> Nested;

  static PhraseArg Of(std::string text) { return PhraseArg{std::move(text), nullptr}; }
  static PhraseArg Of(Phrase phrase) { return PhraseArg{{}, std::make_shared<const Phrase>(std::move(phrase))}; }

  std::string String() const { return Nested ? Nested->String() : Text; }
  bool operator==(const PhraseArg& other) const;
};

namespace detail {

template <typename T>
concept PhraseText = std::convertible_to<T, std::string_view>;

template <typename T>
concept PhraseNumber = std::integral<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, bool> &&
                       !std::same_as<std::remove_cvref_t<T>, char> && !std::same_as<std::remove_cvref_t<T>, char8_t>;

template <typename T>
concept PhraseValue = PhraseText<T> || PhraseNumber<T> || std::same_as<std::remove_cvref_t<T>, Phrase> ||
                      std::same_as<std::remove_cvref_t<T>, PhraseArg>;

template <PhraseValue T>
PhraseArg ArgOf(T&& value) {
  if constexpr (std::same_as<std::remove_cvref_t<T>, PhraseArg>) {
    return PhraseArg(std::forward<T>(value));
  } else if constexpr (std::same_as<std::remove_cvref_t<T>, Phrase>) {
    return PhraseArg::Of(Phrase(std::forward<T>(value)));
  } else if constexpr (PhraseText<T>) {
    return PhraseArg::Of(std::string(std::string_view(value)));
  } else {
    return PhraseArg::Of(std::to_string(value));
  }
}

}  // namespace detail

// One argument per value, in order: a text unchanged, a whole number in decimal, a phrase
// nested, an argument as it is. Any other kind of value does not compile.
template <detail::PhraseValue... Values>
Phrase Say(std::string key, Values&&... values) {
  Phrase phrase{.Key = std::move(key), .Args = {}};
  phrase.Args.reserve(sizeof...(Values));
  (phrase.Args.push_back(detail::ArgOf(std::forward<Values>(values))), ...);
  return phrase;
}

// A text shown as it is and never translated (an error, a path, a name); the empty phrase for
// an empty text.
Phrase Raw(std::string_view text);

// {"key": ..., "args": [...]} with "args" left out when empty; a text argument is a JSON
// string, a nested phrase an object of the same shape.
base::json::Object ToJson(const Phrase& phrase);

// The reverse of ToJson: an object argument is a nested phrase, a string a text, null an
// empty text; anything else is refused.
base::Result<Phrase> ParsePhrase(std::string_view json_text);

}  // namespace trelm::doctor
