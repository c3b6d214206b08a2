/*
 * Pins down the scalar rules with tables of texts and expected results: which tag a plain text
 * resolves to, which numbers and booleans parse, and how a string is spelled so that it reads back
 * the same. Reading and writing share ResolvePlain, so a change to number parsing can break the
 * tables of both.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "yaml/scalar.h"

namespace trelm::yaml {
namespace {

// "08" is the subtle row: the leading zero makes it octal, 8 is no octal digit, and the text then
// still passes as a decimal float. "0x" has no digits after its prefix and stays a string.
TEST(ScalarTest, PlainResolution) {
  struct Case {
    const char* text;
    std::string_view tag;
  } cases[] = {
      {"", kNullTag},       {"~", kNullTag},        {"Null", kNullTag},     {"true", kBoolTag},
      {"FALSE", kBoolTag},  {"yes", kStrTag},       {"on", kStrTag},        {"123", kIntTag},
      {"-0x1F", kIntTag},   {"0o17", kIntTag},      {"0b101", kIntTag},     {"1_000", kIntTag},
      {"0777", kIntTag},    {"1.5", kFloatTag},     {"-1e3", kFloatTag},    {".inf", kFloatTag},
      {".NaN", kFloatTag},  {"08", kFloatTag},      {"1.2.3", kStrTag},     {"example.com", kStrTag},
      {"0x", kStrTag},      {"18446744073709551615", kIntTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResolvePlain(c.text), c.tag);
  }
}

TEST(ScalarTest, Numbers) {
  EXPECT_EQ(ParseInt("0x1F"), 31);
  EXPECT_EQ(ParseInt("-0o17"), -15);
  EXPECT_EQ(ParseInt("017"), 15);
  EXPECT_EQ(ParseInt("+1_000"), 1000);
  // These lines sit on the edge of int64_t: its minimum parses, while 9223372036854775808 is one
  // above its maximum and fits only ParseUint.
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808"));
  EXPECT_EQ(ParseUint("9223372036854775808"), 9223372036854775808ULL);
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_EQ(ParseFloat("1e3"), 1000.0);
  EXPECT_FALSE(ParseFloat("1e"));
}

TEST(ScalarTest, FloatFormsAreScannedWithoutBacktracking) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1.5", 1.5},   {"-.5", -0.5},      {"+2.", 2.0},       {"1_0.2_5", 10.25}, {"3E-2", 0.03},
      {".5e+1", 5.0}, {"7", 7.0},         {"1e", std::nullopt}, {".", std::nullopt},
      {"-", std::nullopt}, {"1.e5", 1e5}, {"1.5.", std::nullopt}, {"e5", std::nullopt},
      {"1e5x", std::nullopt}, {"--1", std::nullopt}, {"1e400", std::nullopt}, {" 1", std::nullopt},
  };
  // Comparing optionals checks both that a value is present and what it is, so rejected texts
  // share the table with accepted ones.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseFloat(text), want) << text;
  // A plain scalar of 200,000 digits once exhausted the stack of a regular expression.
  const std::string digits(200000, '7');
  // The digits fit the float grammar but exceed the range of uint64_t and of double, so each
  // numeric parser refuses them and a string remains.
  EXPECT_EQ(ResolvePlain(digits), kStrTag);
  EXPECT_EQ(ResolvePlain(digits + ".5"), kStrTag);
}

TEST(ScalarTest, BoolsAcceptTheOldWordsForBoolTargets) {
  for (const char* yes : {"true", "True", "TRUE", "yes", "Yes", "on", "ON", "y"}) EXPECT_EQ(ParseBool(yes), true) << yes;
  for (const char* no : {"false", "no", "NO", "off", "Off", "n"}) EXPECT_EQ(ParseBool(no), false) << no;
  for (const char* bad : {"", "1", "tRUE", "yess"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

TEST(ScalarTest, WritingTextsThatMustReadBackUnchanged) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"example.com", "example.com"},
      {"ss://user@host:8388#tag", "ss://user@host:8388#tag"},
      {"it's", "it's"},
      {"*.example.com", "'*.example.com'"},
      {"&x", "'&x'"},
      {"!x", "'!x'"},
      {"%x", "'%x'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"-x", "'-x'"},
      {"yes", "'yes'"},
      {"off", "'off'"},
      {"true", "'true'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"123", "'123'"},
      {"1.5", "'1.5'"},
      {"0x10", "'0x10'"},
      {"a: b", "'a: b'"},
      {"key:", "'key:'"},
      {"a #b", "'a #b'"},
      {"#x", "'#x'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"", "''"},
      {"'q'", "'''q'''"},
      {"---", "'---'"},
      {"two\nlines", "\"two\\nlines\""},
      {"bell\a", "\"bell\\x07\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScalarText(c.text), c.written);
  }
  // A comma ends an entry only inside a flow collection, so the same text needs quotes there and
  // none in block style.
  EXPECT_EQ(ScalarText("a,b"), "a,b");
  EXPECT_EQ(ScalarText("a,b", true), "'a,b'");
}

}  // namespace
}  // namespace trelm::yaml
