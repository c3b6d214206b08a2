/*
 * Checks the quoting functions against literal expected texts, from ordinary Unicode through
 * control bytes to malformed UTF-8. Tables drive the larger tests, and a trace on each entry tells
 * which one failed. The last test reaches past the quoting code: it hands oversized input to the
 * duration, URL, address, time and JSON readers and looks at the length of their messages.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "base/duration.h"
#include "base/ip_addr.h"
#include "base/json_reader.h"
#include "base/time_text.h"
#include "base/url.h"

namespace trelm::base {
namespace {

struct QuoteCase {
  std::string_view input;
  std::string_view quoted;
};

TEST(QuoteTest, EscapesLikePercentQ) {
  // The second input states its length because a plain literal would end at the NUL: a, NUL, b,
  // 0xff and the three bytes of U+263A make 7.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {std::string_view("a\0b\xff\u263a", 7), R"("a\x00b\xff☺")"},
      {"\a\b\f\n\r\t\v\\\"'", R"("\a\b\f\n\r\t\v\\\"'")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"中文消息 ✅ ⚠ ⏲ 😀 é ß", R"("中文消息 ✅ ⚠ ⏲ 😀 é ß")"},
      {"\u00a0\u00ad\u0085", R"("\u00a0\u00ad\u0085")"},
      {"\u200b\u200f\u2028\u2029\u202e\u2060\u2064\ufeff", R"("\u200b\u200f\u2028\u2029\u202e\u2060\u2064\ufeff")"},
      {"\u3000\ue000\uf8ff\ufffe\uffff", R"("\u3000\ue000\uf8ff\ufffe\uffff")"},
      {"\U000E0001\U0010FFFD", R"("\U000e0001\U0010fffd")"},
      {"\ufffd", "\"\ufffd\""},
      // Surrogates, overlong forms and cut sequences are invalid UTF-8: byte by byte.
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(Quote(c.input), c.quoted);
  }
}

TEST(QuoteTest, QuoteBytesEscapesEverythingOutsidePrintableAscii) {
  // The expected text is spliced from raw strings so that 0x7f stands in it as a real byte. The
  // newline comes out as \x0a, since this form has no named escapes for control bytes.
  EXPECT_EQ(QuoteBytes("1\xc2\xb5 \"x\\\" \x7f\n"), R"("1\xc2\xb5 \"x\\\" )" "\x7f" R"(\x0a")");
  EXPECT_EQ(QuoteBytes("\ufffd"), R"("\xef\xbf\xbd")");
}

TEST(QuoteTest, QuoteRuneUsesSingleQuotes) {
  EXPECT_EQ(QuoteRune(U'a'), "'a'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(U'\u263a'), "'\u263a'");
  EXPECT_EQ(QuoteRune(0x0), R"('\x00')");
  EXPECT_EQ(QuoteRune(0x2028), R"('\u2028')");
  // A surrogate and a value past U+10FFFF both come out as the replacement character.
  EXPECT_EQ(QuoteRune(0xD800), "'\ufffd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\ufffd'");
}

TEST(QuoteTest, IsPrintAtRangeEdges) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0x9F));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_TRUE(IsPrint(0x4E00));
  EXPECT_TRUE(IsPrint(0x9FFF));
  EXPECT_FALSE(IsPrint(0xDFFF));
  EXPECT_FALSE(IsPrint(0x10FFFF));
  EXPECT_FALSE(IsPrint(0x110000));
}

TEST(CutForMessageTest, KeepsShortTextsAndCutsLongOnesAtACharacterBoundary) {
  // With the limit at 128, the dots leave 125 bytes for text. After 124 letters a two-byte
  // character would end at 126 and is dropped, giving 127 bytes in all; after 123 letters it ends
  // at 125 and stays, giving exactly 128.
  const std::string limit(kQuotedInputLimit, 'a');
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {limit, limit},
      {limit + "b", std::string(kQuotedInputLimit - 3, 'a') + "..."},
      // "é" is two bytes; the cut would fall between them.
      {std::string(kQuotedInputLimit - 4, 'a') + "\xc3\xa9" + "bbbb",
       std::string(kQuotedInputLimit - 4, 'a') + "..."},
      {std::string(kQuotedInputLimit - 5, 'a') + "\xc3\xa9" + "bbbb",
       std::string(kQuotedInputLimit - 5, 'a') + "\xc3\xa9" + "..."},
      {std::string(10'000, '\xff'), std::string(kQuotedInputLimit - 3, '\xff') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(CutForMessage(c.text), c.shown);
  }
}

// A reader's error names the input it refused, but never more of it than the limit.
TEST(CutForMessageTest, TextReadersQuoteAtMostTheLimit) {
  const std::string digits(10'000, '9');
  // A reader that accepts its input yields an empty text here, which then fails the search for the
  // dots.
  const auto error = [](const auto& result) { return result ? std::string() : result.error().message(); };
  const struct {
    std::string reader;
    std::string error;
  } cases[] = {
      {"duration", error(ParseDuration(digits))},
      {"duration unit", error(ParseDuration("1" + std::string(10'000, 'x')))},
      {"url", error(ParseURL("http://h:" + digits + "x/"))},
      {"address", error(ParseAddr(digits))},
      {"prefix", error(ParsePrefix("10.0.0.0/" + digits))},
      {"time", error(ParseRFC3339(digits))},
      {"json number", error(json::Parse(digits + "e999"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    EXPECT_NE(c.error.find("..."), std::string::npos) << c.error.substr(0, 300);
    // 512 bytes leave room for a reader's own wording around the cut input, but not for 10,000
    // digits.
    EXPECT_LT(c.error.size(), 4 * kQuotedInputLimit) << c.error.substr(0, 300);
  }
}

}  // namespace
}  // namespace trelm::base
