#include "base/quote.h"

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

struct QuoteCase {
  std::string_view input;
  std::string_view quoted;
};

TEST(QuoteTest, EscapesLikePercentQ) {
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

}  // namespace
}  // namespace trelm::base
