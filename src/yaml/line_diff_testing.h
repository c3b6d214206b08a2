// For tests of document edits: which lines an edit removed and added.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace trelm::yaml::testing {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines only in a ("-") and only in b ("+"), by a longest-common-subsequence diff.
inline std::vector<std::string> LineDiff(const std::string& a_text, const std::string& b_text) {
  auto a = Lines(a_text);
  auto b = Lines(b_text);
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<std::string> diff;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
      diff.push_back("+" + b[j++]);
    } else {
      diff.push_back("-" + a[i++]);
    }
  }
  return diff;
}

}  // namespace trelm::yaml::testing
