/*
 * Trims, splits, folds and joins text byte by byte, without regard to locale. The trimming and
 * splitting functions return views into the caller's buffer, which must outlive them, while
 * folding and joining build new strings. Unicode trimming peels one space at a time off each end,
 * using helpers that report how many bytes that space takes.
 */
#include "base/strings.h"

namespace trelm::base {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// Unicode white space beyond ASCII, in UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
    "\u202f", "\u205f", "\u3000",
};

// The text must not be empty, as front() is read unchecked; the caller's loop sees to that. The
// result is 1 for an ASCII space, 2 for U+00A0, 3 for U+3000 and 0 when there is no space to
// remove.
std::size_t LeadingSpaceSize(std::string_view text) {
  if (IsSpace(text.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t TrailingSpaceSize(std::string_view text) {
  if (IsSpace(text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t size = LeadingSpaceSize(text);
    if (size == 0) break;
    text.remove_prefix(size);
  }
  while (!text.empty()) {
    const std::size_t size = TrailingSpaceSize(text);
    if (size == 0) break;
    text.remove_suffix(size);
  }
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text keeps its other characters
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && ToLower(a) == ToLower(b); }

std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    // An empty separator is found at every position without moving `start`, which would loop
    // forever, so the text is returned whole. With "a,,b" the pieces end at 1 and 2, giving "a"
    // and "", and the rest is "b".
    if (at == std::string_view::npos || sep.empty()) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // White space at the end leaves `i` equal to `start`, and no empty field is added.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace trelm::base
