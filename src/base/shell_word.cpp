/*
 * Builds a single-quoted shell word, in which a'b comes out as 'a'\''b'.
 */
#include "base/shell_word.h"

namespace trelm::base {

std::string ShellWord(std::string_view text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word closes, adds \' and opens again.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

}  // namespace trelm::base
