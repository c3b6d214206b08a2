// Command lines for the shell and the administrator prompt: every value one single-quoted
// shell word, the whole line then an AppleScript string literal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::menu {

// A value holding a NUL or a line break is refused before any script is built: the shell
// would end the word or the command there, and the prompt would run something else.
inline const base::Sentinel ErrUnsafeScriptValue{"value holds a NUL or a line break"};

// The value between single quotes, each single quote inside written as '\''.
base::Result<std::string> shellQuoted(std::string_view value);

// Every backslash doubled, then a backslash before every double quote.
std::string appleScriptEscaped(std::string_view command);

// do shell script "<escaped command>" with administrator privileges
std::string administratorScript(std::string_view command);

}  // namespace trelm::menu
