/*
 * Turns byte offsets into line and column numbers, and scans raw text for blanks, comments and
 * line borders. TextIndex walks the text at construction to record where lines, and in non-ASCII
 * text characters, begin; later lookups are binary searches or direct indexing. It keeps a view,
 * so the text must outlive it.
 */
#include "yaml/text_index.h"

#include <algorithm>

namespace trelm::yaml::detail {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so "é" (0xC3 0xA9) counts once, at its first
// byte.
bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

TextIndex::TextIndex(std::string_view text) : text_(text) {
  // The entry for offset 0 gives At a line start at or before any offset, even in empty text.
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts_.push_back(i + 1);
    ascii_ = ascii_ && static_cast<unsigned char>(text[i]) < 0x80;
  }
  if (ascii_) return;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (StartsCharacter(text[i])) char_starts_.push_back(i);
  }
}

std::size_t TextIndex::CharsBefore(std::size_t offset) const {
  if (ascii_) return offset;
  return static_cast<std::size_t>(std::lower_bound(char_starts_.begin(), char_starts_.end(), offset) -
                                  char_starts_.begin());
}

std::size_t TextIndex::OffsetOfChar(std::size_t index) const {
  if (ascii_) return std::min(index, text_.size());
  return index < char_starts_.size() ? char_starts_[index] : text_.size();
}

Position TextIndex::At(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  std::size_t line = static_cast<std::size_t>(after - line_starts_.begin());
  std::size_t start = line_starts_[line - 1];
  auto column = static_cast<int>(CharsBefore(offset) - CharsBefore(start) + 1);
  return Position{offset, static_cast<int>(line), column};
}

std::size_t SkipSpaceAndComments(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {
      i = LineEnd(text, i);
    } else {
      break;
    }
  }
  return i;
}

std::size_t SkipBlanks(std::string_view text, std::size_t from) {
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  return from;
}

std::size_t LineStart(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  while (offset > 0 && text[offset - 1] != '\n') --offset;
  return offset;
}

std::size_t LineEnd(std::string_view text, std::size_t offset) {
  std::size_t end = text.find('\n', std::min(offset, text.size()));
  if (end == std::string_view::npos) return text.size();
  // The result must not fall before offset: when offset is already on the "\n" of "\r\n", it stays
  // there.
  if (end > offset && text[end - 1] == '\r') --end;
  return end;
}

std::size_t NextLineStart(std::string_view text, std::size_t offset) {
  std::size_t end = text.find('\n', std::min(offset, text.size()));
  return end == std::string_view::npos ? text.size() : end + 1;
}

// An empty range counts as blank. The bytes are read unchecked, so to must not exceed the text's
// size.
bool OnlyBlanks(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] != ' ' && text[i] != '\t') return false;
  }
  return true;
}

bool OnlyWhitespace(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
  }
  return true;
}

}  // namespace trelm::yaml::detail
