// UTF-8 one code point at a time: the one strict reading of a character that every place
// showing or bounding outside text shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::base {

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // in bytes, 1 to 4
};

// The code point at the start of `text` when it is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF); nothing otherwise, and for an empty text.
std::optional<DecodedRune> DecodeRune(std::string_view text);

// Appends `rune`, a Unicode scalar value, in UTF-8.
void AppendUtf8(std::string& out, char32_t rune);

}  // namespace trelm::base
