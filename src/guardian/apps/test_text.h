// For the tests of the applications views: how often a text occurs in a log or a file.
#pragma once

#include <string>
#include <string_view>

namespace trelm::guardian::testing {

inline int Occurrences(std::string_view text, std::string_view word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace trelm::guardian::testing
