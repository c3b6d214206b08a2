// Double-quoted texts with escapes, the form in which messages show names, paths
// and other outside input so that control bytes and broken UTF-8 stay visible.
#pragma once

#include <string>
#include <string_view>

namespace trelm::base {

// `text` in double quotes: printable Unicode kept as is; \a \b \f \n \r \t \v \\ \"
// escaped by name; a byte that is not valid UTF-8 and other control bytes as \xNN;
// other non-printable characters as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view text);

// `rune` in single quotes with the same escapes (\' instead of \"); a value that is
// not a Unicode scalar value is shown as U+FFFD.
std::string QuoteRune(char32_t rune);

// `text` in double quotes with only the bytes escaped that are not printable ASCII
// (\xNN each, 0x7f kept) and \\ \" -- the quoting of duration and time parse errors.
std::string QuoteBytes(std::string_view text);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t rune);

}  // namespace trelm::base
