/*
 * Turns a name sent by a phone into bounded UTF-8 text: it trims the ends, then decodes one code
 * point at a time, filters it and encodes it again.
 */
#include "guardian/pairing/device_name.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace trelm::guardian {
namespace {

// Counted in code points, not bytes: 40 four-byte characters come to 160 bytes.
constexpr std::size_t kMaxChars = 40;
constexpr char32_t kReplacement = 0xFFFD;

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

// Unicode's format characters (category Cf).
bool IsFormat(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

}  // namespace

std::string PairDeviceName(std::string_view name) {
  std::string_view rest = base::TrimUnicodeSpace(name);
  std::string out;
  std::size_t kept = 0;
  while (!rest.empty() && kept < kMaxChars) {
    // A broken sequence counts as U+FFFD, one byte long.
    const auto decoded = base::DecodeRune(rest);
    const char32_t rune = decoded ? decoded->rune : kReplacement;
    // A failed decode still consumes one byte, so the loop always moves on; the two stray bytes
    // 0xFF 0xFE become two replacements.
    rest.remove_prefix(decoded ? decoded->width : 1);
    // Skipped before the count, so dropped characters use up none of the 40.
    if (IsControl(rune) || IsFormat(rune)) continue;
    base::AppendUtf8(out, rune);
    ++kept;
  }
  return out.empty() ? "iPhone" : out;
}

}  // namespace trelm::guardian
