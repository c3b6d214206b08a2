/*
 * Checks the three encodings against fixed strings. One table of plain, base64 and base32 texts
 * serves both vector tests, which encode and decode each row in padded and raw forms. The base64
 * and base32 error tests run tables of inputs whose expected offset is put into the full message,
 * so the wording is tested along with the position.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

// RFC 4648 section 10.
struct Vector {
  std::string_view plain, base64, base32;
} const kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

// Without an '=' find gives npos, and substr then keeps the whole text.
std::string WithoutPadding(std::string_view text) {
  return std::string(text.substr(0, text.find('=')));
}

TEST(Base64, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(kBase64Std.Encode(v.plain), v.base64);
    EXPECT_EQ(kBase64RawStd.Encode(v.plain), WithoutPadding(v.base64));
    EXPECT_EQ(kBase64Std.Decode(v.base64).value(), v.plain);
    // The URL form can read the standard text because no row holds '+' or '/', where the alphabets
    // part.
    EXPECT_EQ(kBase64RawURL.Decode(WithoutPadding(v.base64)).value(), v.plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // These bits fall into the symbol values 62, 63, 62, 63, the only two on which the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(kBase64Std.Encode(bytes), "+/+/");
  EXPECT_EQ(kBase64URL.Encode(bytes), "-_-_");
  EXPECT_EQ(kBase64URL.Encode("\xff"), "_w==");
  EXPECT_EQ(kBase64RawURL.Encode("\xff"), "_w");
  EXPECT_FALSE(kBase64Std.Decode("-_-_").has_value());
  EXPECT_FALSE(kBase64URL.Decode("+/+/").has_value());
}

TEST(Base64, DecodeErrors) {
  struct Case {
    const Base64Encoding& enc;
    std::string_view in;
    int at;  // -1: decodes
  } cases[] = {
      {kBase64Std, "Zm9v!", 4},
      {kBase64Std, "Zg", 0},        // padding missing
      {kBase64Std, "Zg=", 3},       // one '=' of two
      {kBase64Std, "Zg=x", 2},
      {kBase64Std, "Z===", 1},
      {kBase64Std, "Zg==Zg==", 4},  // data after padding
      {kBase64Std, "Zm9v\r\nYmFy\n", -1},
      {kBase64Std, "Zg=\n=", -1},
      {kBase64RawStd, "Zg==", 2},   // no padding in the raw forms
      {kBase64RawStd, "Z", 0},
      {kBase64RawURL, "Zh", -1},    // unused bits are not checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = c.enc.Decode(c.in);
    if (c.at < 0) {
      // The message is read only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(out.has_value()) << out.error().message();
      continue;
    }
    // Ends the test when decoding succeeded, since there would be no error to read below.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), fmt::format("illegal base64 data at input byte {}", c.at));
  }
}

TEST(Base32, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(kBase32Std.Encode(v.plain), v.base32);
    EXPECT_EQ(kBase32RawStd.Encode(v.plain), WithoutPadding(v.base32));
    EXPECT_EQ(kBase32Std.Decode(v.base32).value(), v.plain);
    EXPECT_EQ(kBase32RawStd.Decode(WithoutPadding(v.base32)).value(), v.plain);
  }
}

TEST(Base32, DecodeErrors) {
  struct Case {
    const Base32Encoding& enc;
    std::string_view in;
    // -1 marks an input that decodes; otherwise the offset counts characters with newlines
    // removed.
    int at;
  } cases[] = {
      {kBase32Std, "MY=====", 7},   // one '=' short
      {kBase32Std, "MY", 0},        // padding missing
      {kBase32Std, "MZXW6YT1", 7},  // '1' is not in the alphabet
      {kBase32Std, "M=======", 1},  // too few symbols before padding
      {kBase32Std, "MY=x====", 2},
      {kBase32RawStd, "MZX", 3},    // three symbols cannot end a group
      {kBase32Std, "MZXW\n6===", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = c.enc.Decode(c.in);
    if (c.at < 0) {
      EXPECT_TRUE(out.has_value()) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), fmt::format("illegal base32 data at input byte {}", c.at));
  }
}

TEST(Hex, EncodeAndDecode) {
  // The length is given because the leading zero byte would otherwise end the literal.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  // Odd in length as well, but the bad digit is what gets reported.
  EXPECT_EQ(HexDecode("abz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
  // Hex skips no newlines, and an unprintable byte is named without its quoted character.
  EXPECT_EQ(HexDecode("0\n").error().message(), "encoding/hex: invalid byte: U+000A");
}

}  // namespace
}  // namespace trelm::base
