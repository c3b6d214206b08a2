// Outside text made safe to paste into a POSIX shell command line.
#pragma once

#include <string>
#include <string_view>

namespace trelm::base {

// `text` as one single-quoted shell word (each "'" inside becomes '\''), so a command made of
// such words can be pasted as it is whatever the text holds.
std::string ShellWord(std::string_view text);

}  // namespace trelm::base
