// Text encodings of bytes: base64 (standard and URL alphabets, with and without
// padding), base32 (RFC 4648, with and without padding) and hex. Bytes are held in
// std::string throughout, as are all byte buffers in base.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::base {

// One base64 form. Decoding skips '\r' and '\n', needs exact padding in the padded
// forms and refuses '=' in the raw ones; unused trailing bits are not checked.
// Failures read "illegal base64 data at input byte N".
class Base64Encoding {
 public:
  constexpr Base64Encoding(const char* alphabet, bool padded)
      : alphabet_(alphabet), padded_(padded) {}

  std::string Encode(std::string_view bytes) const;
  Result<std::string> Decode(std::string_view text) const;

 private:
  const char* alphabet_;
  bool padded_;
};

inline constexpr Base64Encoding kBase64Std{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
inline constexpr Base64Encoding kBase64URL{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true};
inline constexpr Base64Encoding kBase64RawStd{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false};
inline constexpr Base64Encoding kBase64RawURL{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};

// One base32 form (RFC 4648 alphabet A-Z2-7). Decoding skips '\r' and '\n'.
// Failures read "illegal base32 data at input byte N".
class Base32Encoding {
 public:
  constexpr Base32Encoding(const char* alphabet, bool padded)
      : alphabet_(alphabet), padded_(padded) {}

  std::string Encode(std::string_view bytes) const;
  Result<std::string> Decode(std::string_view text) const;

 private:
  const char* alphabet_;
  bool padded_;
};

inline constexpr Base32Encoding kBase32Std{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true};
inline constexpr Base32Encoding kBase32RawStd{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", false};

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
// Either case. Failures: "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace trelm::base
