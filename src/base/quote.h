// Double-quoted texts with escapes, the form in which messages show names, paths
// and other outside input so that control bytes and broken UTF-8 stay visible.
#pragma once

#include <cstddef>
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

// Outside input quoted in a message is cut to this many bytes: a value of megabytes would
// otherwise be copied whole into every error and log line that names it.
inline constexpr std::size_t kQuotedInputLimit = 128;

// `text` when it is at most `limit` bytes; otherwise its first bytes up to a UTF-8 character
// boundary and "...", `limit` bytes at most in all.
std::string CutForMessage(std::string_view text, std::size_t limit = kQuotedInputLimit);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t rune);

}  // namespace trelm::base
