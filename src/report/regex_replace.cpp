#include "report/regex_replace.h"

#include <vector>

#include <re2/re2.h>

namespace trelm::report {

std::string ReplaceEach(std::string_view text, const re2::RE2& re,
                        const std::function<std::string(std::span<const std::string_view>)>& replace) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups));
  std::vector<std::string_view> found(pieces.size());
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                        re2::RE2::UNANCHORED, pieces.data(), groups)) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      found[i] = pieces[i].data() == nullptr ? std::string_view() : std::string_view(pieces[i].data(), pieces[i].size());
    }
    std::size_t start = static_cast<std::size_t>(pieces[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out.append(replace(found));
    std::size_t end = start + found[0].size();
    if (found[0].empty()) {
      if (end < text.size()) out.push_back(text[end]);
      end += 1;
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace trelm::report
