/*
 * Turns bytes into base64, base32 and hex text and back. The base64 and base32 encoders gather a
 * group of bytes into one integer and cut it into symbols of 6 or 5 bits; their decoders build a
 * reverse table from the alphabet, gather symbol values into such an integer and cut the bytes out
 * again. A short last group yields only the symbols or bytes that carry data. A decoding failure
 * returns an error in place of the partial output.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/quote.h"

namespace trelm::base {
namespace {

constexpr uint8_t kInvalid = 0xff;

// Maps each byte to its index in the alphabet, or to kInvalid, which lies above the largest index,
// 63. The alphabet must hold at least `size` characters.
std::array<uint8_t, 256> DecodeMap(const char* alphabet, size_t size) {
  std::array<uint8_t, 256> map;
  map.fill(kInvalid);
  for (size_t i = 0; i < size; ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return map;
}

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

Error Base64Corrupt(size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }
Error Base32Corrupt(size_t at) { return Error(fmt::format("illegal base32 data at input byte {}", at)); }

}  // namespace

std::string Base64Encoding::Encode(std::string_view bytes) const {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet_[(v >> shift) & 0x3f];
  }
  size_t left = bytes.size() - i;
  if (left == 0) return out;
  // One or two bytes are left, with zeros below them: "f" is 0x66, so v is 0x660000 and its top
  // symbols are 25 and 32, "Zg" in the standard alphabet.
  uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
  out += alphabet_[(v >> 18) & 0x3f];
  out += alphabet_[(v >> 12) & 0x3f];
  if (left == 2) out += alphabet_[(v >> 6) & 0x3f];
  if (padded_) out.append(left == 2 ? 1 : 2, '=');
  return out;
}

Result<std::string> Base64Encoding::Decode(std::string_view src) const {
  const auto map = DecodeMap(alphabet_, 64);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // One quantum of up to four symbols at a time, as the reference decoder reads
  // them, so the reported offsets agree.
  while (si < src.size()) {
    std::array<uint8_t, 4> quantum{};
    size_t count = 4;
    bool trailing_garbage = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // A lone symbol carries 6 bits, too few for a byte, so the raw forms refuse it too. The
        // offset steps back over the symbols read: "Zg" in a padded form reports 2 - 2 = 0.
        if (j == 1 || padded_) return Fail(Base64Corrupt(si - j));
        count = j;
        break;
      }
      char in = src[si++];
      uint8_t value = map[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's ++j so that a newline takes no place in the quantum; at j = 0 the
        // unsigned value wraps round and back to 0.
        --j;
        continue;
      }
      if (!padded_ || in != '=') return Fail(Base64Corrupt(si - 1));
      // Padding ends the data.
      if (j < 2) return Fail(Base64Corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(Base64Corrupt(src.size()));
        if (src[si] != '=') return Fail(Base64Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Reported below, once this quantum is written; si then stands at the first byte after the
      // padding and its newlines, 4 for "Zg==Zg==".
      trailing_garbage = si < src.size();
      count = j;
      break;
    }
    uint32_t v = static_cast<uint32_t>(quantum[0]) << 18 | static_cast<uint32_t>(quantum[1]) << 12 |
                 static_cast<uint32_t>(quantum[2]) << 6 | quantum[3];
    // count is 2 to 4 here and gives count - 1 bytes; each cast keeps the low 8 bits.
    out += static_cast<char>(v >> 16);
    if (count >= 3) out += static_cast<char>(v >> 8);
    if (count == 4) out += static_cast<char>(v);
    if (trailing_garbage) return Fail(Base64Corrupt(si));
  }
  return out;
}

std::string Base32Encoding::Encode(std::string_view bytes) const {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (size_t i = 0; i < bytes.size(); i += 5) {
    size_t n = std::min<size_t>(5, bytes.size() - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) {
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    }
    // Symbols needed for n bytes, 8n / 5 rounded up: one byte is 8 bits and takes two symbols.
    static constexpr size_t kSymbols[] = {0, 2, 4, 5, 7, 8};
    size_t symbols = kSymbols[n];
    for (size_t k = 0; k < symbols; ++k) out += alphabet_[(v >> (35 - 5 * k)) & 0x1f];
    if (padded_) out.append(8 - symbols, '=');
  }
  return out;
}

Result<std::string> Base32Encoding::Decode(std::string_view text) const {
  const auto map = DecodeMap(alphabet_, 32);
  std::string src;
  src.reserve(text.size());
  // Newlines go first, so the offsets in errors count without them.
  for (char c : text) {
    if (!IsNewline(c)) src += c;
  }
  const size_t total = src.size();
  std::string out;
  out.reserve(total / 8 * 5 + 5);
  size_t pos = 0;
  bool end = false;
  while (pos < total && !end) {
    std::array<uint8_t, 8> quantum{};
    size_t count = 8;
    for (size_t j = 0; j < 8;) {
      if (pos == total) {
        if (padded_) return Fail(Base32Corrupt(total - j));
        // Without padding a final group of 1, 3 or 6 symbols cannot stand for whole bytes.
        if (j == 1 || j == 3 || j == 6) return Fail(Base32Corrupt(total));
        count = j;
        end = true;
        break;
      }
      char in = src[pos++];
      size_t remaining = total - pos;
      // An '=' is padding only after two symbols and with fewer than 8 characters left; otherwise
      // it goes to the table like a symbol, where "M=======" fails at 1.
      if (padded_ && in == '=' && j >= 2 && remaining < 8) {
        // The symbols, this '=' and the rest must make at least 8 characters: "MY=====" has 2 + 1
        // + 4 = 7 and fails at its length.
        if (remaining + j < 7) return Fail(Base32Corrupt(total));
        for (size_t k = 0; k < 7 - j; ++k) {
          if (remaining > k && src[pos + k] != '=') return Fail(Base32Corrupt(pos + k - 1));
        }
        count = j;
        end = true;
        if (count == 1 || count == 3 || count == 6) return Fail(Base32Corrupt(pos - 1));
        break;
      }
      quantum[j] = map[static_cast<unsigned char>(in)];
      if (quantum[j] == kInvalid) return Fail(Base32Corrupt(pos - 1));
      ++j;
    }
    uint64_t v = 0;
    for (uint8_t q : quantum) v = v << 5 | q;
    // Whole bytes in count symbols: 2, 4, 5, 7 and 8 give 1 to 5. The zeros stand at counts that
    // never get here.
    static constexpr size_t kBytes[] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
    for (size_t k = 0; k < kBytes[count]; ++k) out += static_cast<char>(v >> (32 - 8 * k));
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'", or "U+000A" for a byte that is not printable as a character.
Error InvalidHexByte(char c) {
  auto rune = static_cast<char32_t>(static_cast<unsigned char>(c));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<uint32_t>(rune));
  if (!IsPrint(rune)) return Error(text);
  // The character itself between single quotes, UTF-8 encoded.
  text += " '";
  if (rune < 0x80) {
    text += static_cast<char>(rune);
  } else {
    // Two UTF-8 bytes cover 0x80 to 0xff: 0xe9 becomes 0xc3 0xa9.
    text += static_cast<char>(0xc0 | (rune >> 6));
    text += static_cast<char>(0x80 | (rune & 0x3f));
  }
  text += '\'';
  return Error(text);
}

}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // i stands on the low digit of a pair, so the loop takes whole pairs and empty text gives empty
  // bytes.
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    int hi = HexDigit(text[i - 1]);
    int lo = HexDigit(text[i]);
    if (hi < 0) return Fail(InvalidHexByte(text[i - 1]));
    if (lo < 0) return Fail(InvalidHexByte(text[i]));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    // A bad last character outranks the odd length: "abz" names 'z', "abc" the length.
    if (HexDigit(text[i - 1]) < 0) return Fail(InvalidHexByte(text[i - 1]));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace trelm::base
