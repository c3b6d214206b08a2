// Offsets to lines and columns, and the small scans over raw text that parsing and
// editing share.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "yaml/node.h"

namespace trelm::yaml::detail {

class TextIndex {
 public:
  explicit TextIndex(std::string_view text);
  Position At(std::size_t offset) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

// First offset at or after from that is not a blank, line break or comment.
std::size_t SkipSpaceAndComments(std::string_view text, std::size_t from);
// First offset at or after from that is not a space or tab.
std::size_t SkipBlanks(std::string_view text, std::size_t from);
std::size_t LineStart(std::string_view text, std::size_t offset);
// Offset of the line break ending the line of offset ("\r\n" counts from its "\r"), or
// the text's size.
std::size_t LineEnd(std::string_view text, std::size_t offset);
// Offset just after that line break, or the text's size.
std::size_t NextLineStart(std::string_view text, std::size_t offset);
// Only spaces and tabs in [from, to).
bool OnlyBlanks(std::string_view text, std::size_t from, std::size_t to);
// Only blanks and line breaks in [from, to).
bool OnlyWhitespace(std::string_view text, std::size_t from, std::size_t to);

}  // namespace trelm::yaml::detail
