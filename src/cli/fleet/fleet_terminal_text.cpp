/*
 * Walks the text from the front one UTF-8 sequence at a time and copies the sequences that may
 * reach the terminal. decodeRune yields a code point and its byte length, isControl and isFormat
 * judge the code point, and fleetTerminalText then copies or skips that many bytes. No state is
 * kept between calls.
 */
#include "cli/fleet/fleet_terminal_text.h"

#include <array>
#include <cstdint>
#include <optional>

namespace trelm::cli {
namespace {

struct runeRange {
  char32_t first;
  char32_t last;
};

// Unicode 15's category Cf.
constexpr std::array<runeRange, 21> kFormatCharacters{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

constexpr char32_t kZeroWidthJoiner = 0x200D;

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

bool isFormat(char32_t rune) {
  // U+200D lies inside the 0x200B to 0x200F range, so it has to be let through before the table is
  // searched.
  if (rune == kZeroWidthJoiner) return false;
  for (const runeRange& range : kFormatCharacters) {
    if (rune >= range.first && rune <= range.last) return true;
  }
  return false;
}

struct decoded {
  char32_t rune;
  std::size_t length;
};

// One UTF-8 sequence at the front of `text`, or nothing for a malformed one.
std::optional<decoded> decodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  // Reads the first byte unchecked, so `text` must not be empty; the loop in fleetTerminalText
  // sees to that.
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return decoded{lead, 1};
  std::size_t length = 0;
  char32_t rune = 0;
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the end of Unicode: C0 80 decodes to 0,
  // below the least value 0x80 for two bytes.
  if (rune < least || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return std::nullopt;
  return decoded{rune, length};
}

}  // namespace

std::string fleetTerminalText(std::string_view text, bool keep_breaks) {
  std::string safe;
  safe.reserve(text.size());
  while (!text.empty()) {
    const std::optional<decoded> next = decodeRune(text);
    if (!next) {
      // Only one byte goes, so decoding resumes at the next: in E2 82 41 the first two are dropped
      // and the letter A stays.
      text.remove_prefix(1);
      continue;
    }
    const bool kept_break = keep_breaks && (next->rune == '\n' || next->rune == '\t');
    if (kept_break || (!isControl(next->rune) && !isFormat(next->rune))) {
      safe.append(text.substr(0, next->length));
    }
    text.remove_prefix(next->length);
  }
  return safe;
}

}  // namespace trelm::cli
