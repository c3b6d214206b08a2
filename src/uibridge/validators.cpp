/*
 * Three yes-or-no checks and one encoder for texts that are passed on elsewhere. The checks look
 * for control characters by code point through ForEachRune, so one written as several UTF-8 bytes
 * is found too. explainQueryValue works on single bytes instead, because percent-encoding is
 * defined on bytes.
 */
#include "uibridge/validators.h"

#include <cstddef>

#include "base/utf8.h"

namespace trelm::uibridge {

namespace {

constexpr std::size_t kMaxSSHTargetRunes = 255;
constexpr std::size_t kMaxBundlePathBytes = 4096;

// Must be given code points, not bytes: "À" is C3 80 in UTF-8, and its second byte would pass for
// a control.
bool IsControl(char32_t rune) { return rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F); }

bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Calls `visit` with each code point; a byte that is not well-formed UTF-8 counts as one
// replacement character, which is neither space nor control.
template <typename Visit>
void ForEachRune(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto decoded = base::DecodeRune(text);
    visit(decoded ? decoded->rune : U'\uFFFD');
    text.remove_prefix(decoded ? decoded->width : 1);
  }
}

bool HasControl(std::string_view text) {
  bool found = false;
  ForEachRune(text, [&](char32_t rune) { found = found || IsControl(rune); });
  return found;
}

bool PassesQuery(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

}  // namespace

bool argumentOK(std::string_view text) { return !text.empty() && !text.starts_with('-') && !HasControl(text); }

bool sshTargetOK(std::string_view target) {
  if (target.empty() || target.starts_with('-')) return false;
  std::size_t runes = 0;
  bool refused = false;
  ForEachRune(target, [&](char32_t rune) {
    ++runes;
    refused = refused || IsControl(rune) || IsUnicodeSpace(rune);
  });
  // The limit counts code points, so 254 letters and one "é" pass with 256 bytes.
  return !refused && runes <= kMaxSSHTargetRunes;
}

bool bundlePathOK(std::string_view path) {
  if (!path.starts_with('/') || path.size() > kMaxBundlePathBytes || HasControl(path)) return false;
  std::string_view bundle = path;
  // Takes off one slash only; "x.app//" still ends in "/" and is refused.
  if (bundle.ends_with('/')) bundle.remove_suffix(1);
  return bundle.ends_with(".app");
}

std::string explainQueryValue(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (const char ch : target) {
    // char may be signed, and a negative value would index outside kHex. Byte 0xC3 gives 12 and 3,
    // written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (PassesQuery(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

}  // namespace trelm::uibridge
