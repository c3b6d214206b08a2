// Offsets to lines and columns, and the small scans over raw text that parsing and
// editing share.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "yaml/node.h"

namespace trelm::yaml::detail {

// Line and column of any offset in O(log n): a node's position must not cost a scan of
// its line, or one long line makes reading the document quadratic.
class TextIndex {
 public:
  explicit TextIndex(std::string_view text);
  Position At(std::size_t offset) const;
  // Byte offset of the character with this index (0 is the text's first character), or
  // the text's size past its end.
  std::size_t OffsetOfChar(std::size_t index) const;

 private:
  // How many characters start before offset.
  std::size_t CharsBefore(std::size_t offset) const;

  std::string_view text_;
  std::vector<std::size_t> line_starts_;
  // Byte offsets of every character's first byte; left empty for ASCII text, where
  // characters and bytes are the same.
  std::vector<std::size_t> char_starts_;
  bool ascii_ = true;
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
