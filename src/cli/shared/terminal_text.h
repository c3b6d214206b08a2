// Outside text printed on a terminal: names taken from other processes may hold control
// characters, and an escape sequence among them would be obeyed by the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trelm::cli {

// Control characters (C0, DEL, C1) and bytes that are not UTF-8 written as base::Quote
// escapes them ("\x1b", "\n", "\u009b"), without its quotes; everything else as it is.
std::string terminalSafe(std::string_view text);

// `text` followed by spaces up to `width` code points (none when it is that long already).
std::string padRunes(std::string_view text, std::size_t width);

}  // namespace trelm::cli
