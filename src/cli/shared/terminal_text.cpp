/*
 * Walks text one code point at a time, either to escape what a terminal might act on or to count
 * characters for padding. Both loops step over an undecodable byte singly, so they always reach
 * the end.
 */
#include "cli/shared/terminal_text.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace trelm::cli {
namespace {

bool IsControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7f && rune <= 0x9f); }

// Quote's escape of one character or byte, without the quotes around it.
std::string Escaped(std::string_view piece) {
  const std::string quoted = base::Quote(piece);
  // Drops the first and last characters, which are the quotes.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto decoded = base::DecodeRune(text);
    const std::size_t width = decoded ? decoded->width : 1;
    const std::string_view piece = text.substr(0, width);
    // Checking the decoded character, not its bytes, keeps UTF-8 continuation bytes in the 0x80 to
    // 0x9f range from being taken for controls.
    if (!decoded || IsControl(decoded->rune)) {
      out += Escaped(piece);
    } else {
      out += piece;
    }
    text.remove_prefix(width);
  }
  return out;
}

std::string padRunes(std::string_view text, std::size_t width) {
  std::size_t runes = 0;
  for (std::string_view rest = text; !rest.empty(); ++runes) {
    const auto decoded = base::DecodeRune(rest);
    rest.remove_prefix(decoded ? decoded->width : 1);
  }
  std::string out(text);
  // Without this check the unsigned subtraction would wrap for text longer than `width`.
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

}  // namespace trelm::cli
