// Text from another machine made safe for this terminal: control and format characters
// (which move the cursor, colour the screen or reorder what is shown) are dropped.
#pragma once

#include <string>
#include <string_view>

namespace trelm::cli {

// Drops Unicode categories Cc and Cf and bytes that are not UTF-8, except the zero-width
// joiner U+200D; newline and tab stay only when `keep_breaks` is set.
std::string fleetTerminalText(std::string_view text, bool keep_breaks);

}  // namespace trelm::cli
