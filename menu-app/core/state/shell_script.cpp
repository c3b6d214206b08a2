/*
 * Builds text that passes through two parsers: each value is quoted for the shell, then the whole
 * line escaped for AppleScript.
 */
#include "core/state/shell_script.h"

namespace trelm::menu {

base::Result<std::string> shellQuoted(std::string_view value) {
  // The explicit length 3 keeps the leading NUL from ending the set.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return base::Fail(ErrUnsafeScriptValue);
  }
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      // Closes the word, adds an escaped quote, reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string appleScriptEscaped(std::string_view command) {
  // Backslashes go first; otherwise those added before quotes would be doubled too.
  std::string doubled;
  for (const char c : command) {
    if (c == '\\') doubled.push_back('\\');
    doubled.push_back(c);
  }
  std::string out;
  for (const char c : doubled) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string administratorScript(std::string_view command) {
  return "do shell script \"" + appleScriptEscaped(command) + "\" with administrator privileges";
}

}  // namespace trelm::menu
