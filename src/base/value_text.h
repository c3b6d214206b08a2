// The default text of plain values as messages print them: "true", "42", "[5 255]",
// "[a b]", "[]", "<nil>" for a missing error, durations as "1m30s".
#pragma once

#include <concepts>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/duration.h"
#include "base/error.h"

namespace trelm::base {

std::string ValueText(bool value);
std::string ValueText(std::string_view text);
std::string ValueText(const Error& err);
// "<nil>" when there is no error.
std::string ValueText(const Error* err);
std::string ValueText(const std::optional<Error>& err);
std::string ValueText(Duration d);

// Integers as decimal numbers; bytes (uint8_t) are numbers too, never characters.
template <typename T>
  requires std::integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
std::string ValueText(T value) {
  return std::to_string(value);
}

inline std::string ValueText(const char* text) { return ValueText(std::string_view(text)); }
inline std::string ValueText(const std::string& text) { return ValueText(std::string_view(text)); }

// A list in brackets, its elements' texts separated by single spaces.
template <std::ranges::input_range R>
  requires(!std::convertible_to<const R&, std::string_view>)
std::string ValueText(const R& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ' ';
    first = false;
    out += ValueText(value);
  }
  out += ']';
  return out;
}

}  // namespace trelm::base
