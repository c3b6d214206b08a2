/*
 * Pins the encoder's output byte by byte: each test builds a value, encodes it through one shared
 * helper and compares the whole text. Tables cover string escapes and float forms, mostly at the
 * edges where the encoder changes its choice; the other tests cover key order, omitted and null
 * values, layout, raw JSON and trees parsed by nlohmann. Failures are checked by their exact
 * message.
 */
#include "base/json_writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace trelm::base::json {
namespace {

// A failed encode is recorded with its message and yields "", so the caller's comparison fails too
// and the test goes on. Despite the name, the options may ask for indentation.
std::string Compact(const Value& value, EncodeOptions options = {}) {
  auto bytes = Encode(value, options);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes.value_or("");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string html_on;
    std::string html_off;
  };
  // The row with \x00 passes its length of 3, because a plain literal would end at the first zero
  // byte. The malformed rows take one branch each: c0 is no valid lead byte, ed a0 is a surrogate,
  // f4 90 lies above U+10FFFF, and f4 8f bf bf is the highest sequence that passes unchanged.
  const Case cases[] = {
      {"plain / text", R"("plain / text")", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"\u2028 \u2029", R"("\u2028 \u2029")", R"("\u2028 \u2029")"},
      {"é中😀\uFFFD", "\"é中😀\uFFFD\"", "\"é中😀\uFFFD\""},
      // Each byte that does not start a valid sequence becomes one U+FFFD.
      {"a\xff", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xc3", R"("\ufffd")", R"("\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html_on);
    EXPECT_EQ(Compact(Value(c.in)), c.html_on);
    // Turning the option off frees only <, > and &; the separators U+2028 and U+2029 stay escaped,
    // so their row expects the same text twice.
    EXPECT_EQ(Compact(Value(c.in), {.escape_html = false}), c.html_off);
  }
}

TEST(JsonWriterTest, KeysAreEscapedLikeStrings) {
  EXPECT_EQ(Compact(Object().Add("<k>\n", 1)), R"({"\u003ck\u003e\n":1})");
  EXPECT_EQ(Compact(Object().Add("<k>", 1), {.escape_html = false}), R"({"<k>":1})");
}

TEST(JsonWriterTest, Integers) {
  // The extremes of both 64-bit types show that signed and unsigned values keep separate variant
  // types and never pass through double, which could not hold them exactly.
  EXPECT_EQ(Compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Compact(Value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(Compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Compact(Value(0)), "0");
  // A narrower unsigned type is widened by the constructor template and written as a number.
  EXPECT_EQ(Compact(Value(static_cast<std::uint16_t>(443))), "443");
}

TEST(JsonWriterTest, Floats) {
  struct Case {
    double in;
    std::string out;
  };
  // The rows stand on both sides of the switch in form: 1e20 and 1e-6 are plain, 1e21 and 1e-7 use
  // an exponent. 12345678901234567890.0 has 17 shortest digits and 20 places, so three zeros fill
  // it up. 5e-324 is the smallest positive double.
  const Case cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {-0.0, "-0"},
      {0, "0"},
      {1e21, "1e+21"},
      {2.5e21, "2.5e+21"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.25e-8, "-1.25e-8"},
      {1e-10, "1e-10"},
      {3e100, "3e+100"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Compact(Value(c.in)), c.out);
  }
}

TEST(JsonWriterTest, NonFiniteFloatsAreRefused) {
  const Value nan(std::nan(""));
  const Value inf(std::numeric_limits<double>::infinity());
  // The NaN is the second element, reached after "[1," is already in the buffer; the array passes
  // the failure up and no partial text is returned.
  ASSERT_FALSE(Encode(Array{1, nan}).has_value());
  EXPECT_EQ(Encode(nan).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(Encode(inf).error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(Encode(Value(-std::numeric_limits<double>::infinity())).error().message(),
            "json: unsupported value: -Inf");
}

TEST(JsonWriterTest, StructFieldsKeepOrderMapsSortByBytes) {
  // The second "zeta" replaces the value 1 but keeps the first position. The inner map mixes
  // cases, an underscore and a non-ASCII key so that byte order differs from alphabetical order.
  const Object record = Object()
                            .Add("zeta", 1)
                            .Add("alpha", true)
                            .Add("map", Map().Add("b", 1).Add("a", 2).Add("B", 3).Add("é", 4).Add("_", 5))
                            .Add("zeta", 9);  // replaces in place
  EXPECT_EQ(Compact(record), R"({"zeta":9,"alpha":true,"map":{"B":3,"_":5,"a":2,"b":1,"é":4}})");
  // sort_keys moves "zeta" behind "map" in the insertion-ordered outer object; the inner map was
  // sorted anyway.
  EXPECT_EQ(Compact(record, {.sort_keys = true}),
            R"({"alpha":true,"map":{"B":3,"_":5,"a":2,"b":1,"é":4},"zeta":9})");
}

TEST(JsonWriterTest, OmitEmpty) {
  // One field for each kind of value that counts as empty. "neg_zero" is dropped although it would
  // be written as -0, since it compares equal to 0.
  const Object dropped = Object()
                             .AddOmitEmpty("s", "")
                             .AddOmitEmpty("i", 0)
                             .AddOmitEmpty("u", static_cast<std::uint64_t>(0))
                             .AddOmitEmpty("f", 0.0)
                             .AddOmitEmpty("neg_zero", -0.0)
                             .AddOmitEmpty("b", false)
                             .AddOmitEmpty("n", nullptr)
                             .AddOmitEmpty("a", Array{})
                             .AddOmitEmpty("m", Map());
  EXPECT_EQ(Compact(dropped), "{}");
  // Near misses that must stay: an insertion-ordered object without members, a blank string, an
  // array holding just null, and a map whose one value is 0. Emptiness looks at the container, not
  // at what it holds.
  const Object kept = Object()
                          .AddOmitEmpty("struct", Object())
                          .AddOmitEmpty("s", " ")
                          .AddOmitEmpty("i", -1)
                          .AddOmitEmpty("b", true)
                          .AddOmitEmpty("a", Array{nullptr})
                          .AddOmitEmpty("m", Map().Add("k", 0));
  EXPECT_EQ(Compact(kept), R"({"struct":{},"s":" ","i":-1,"b":true,"a":[null],"m":{"k":0}})");
}

TEST(JsonWriterTest, NullVersusEmptyList) {
  // An Array or Map given directly keeps its brackets; the same empty value passed through
  // NullIfEmpty turns into null, and a filled list passes through it unchanged.
  EXPECT_EQ(Compact(Object()
                        .Add("nil_list", NullIfEmpty(Array{}))
                        .Add("empty_list", Array{})
                        .Add("list", NullIfEmpty(ArrayOf(std::vector<std::string>{"a", "b"})))
                        .Add("nil_map", NullIfEmpty(Map()))
                        .Add("empty_map", Map())),
            R"({"nil_list":null,"empty_list":[],"list":["a","b"],"nil_map":null,"empty_map":{}})");
}

TEST(JsonWriterTest, IndentedAndNewline) {
  // The string holds each structural character to show that the layout pass ignores them inside
  // quotes. Empty containers appear at the top level and inside an array, where {} still gets its
  // own line.
  const Object tree = Object()
                          .Add("a", 1)
                          .Add("b", Array{1, "x,{y}:[z]"})
                          .Add("c", Object())
                          .Add("d", Array{})
                          .Add("e", Object().Add("f", Array{Object()}));
  const std::string indented =
      "{\n"
      "  \"a\": 1,\n"
      "  \"b\": [\n"
      "    1,\n"
      "    \"x,{y}:[z]\"\n"
      "  ],\n"
      "  \"c\": {},\n"
      "  \"d\": [],\n"
      "  \"e\": {\n"
      "    \"f\": [\n"
      "      {}\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(Compact(tree, {.indent = "  "}), indented);
  EXPECT_EQ(Compact(tree, {.indent = "  ", .trailing_newline = true}), indented + "\n");
  EXPECT_EQ(Compact(Object().Add("k", Array{1}), {.trailing_newline = true}), "{\"k\":[1]}\n");
  // The prefix follows each line break, ahead of the indent, so the opening brace has none and the
  // closing one has the prefix alone.
  EXPECT_EQ(Compact(Object().Add("k", 1), {.indent = "\t", .prefix = "> "}),
            "{\n> \t\"k\": 1\n> }");
  // A lone scalar has no brackets or commas to break at, so indentation leaves it as it is.
  EXPECT_EQ(Compact(Value("s"), {.indent = "  "}), R"("s")");
}

TEST(JsonWriterTest, RawJsonIsCompactedAndEscaped) {
  // Spaces lie both around tokens, where they are removed, and inside the string, where they stay.
  // The escaped quote checks that the scan does not leave the string early.
  auto raw = RawJson::Of(" { \"a\" : [1, 2] ,\n \"h\": \"<b> \\\" \u2028\" } ");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(Compact(Object().Add("raw", *raw)), R"({"raw":{"a":[1,2],"h":"\u003cb\u003e \" \u2028"}})");
  // With the option off, the raw U+2028 is copied unchanged, whereas an ordinary string would
  // still have it escaped.
  EXPECT_EQ(Compact(Object().Add("raw", *raw), {.escape_html = false}),
            "{\"raw\":{\"a\":[1,2],\"h\":\"<b> \\\" \u2028\"}}");
  // Raw JSON is indented at the depth of the field that holds it, because the layout pass runs
  // over the finished text and cannot tell where it came from.
  EXPECT_EQ(Compact(Object().Add("raw", *raw), {.indent = "  "}),
            "{\n  \"raw\": {\n    \"a\": [\n      1,\n      2\n    ],\n"
            "    \"h\": \"\\u003cb\\u003e \\\" \\u2028\"\n  }\n}");

  auto broken = RawJson::Of("{\"a\":}");
  ASSERT_FALSE(broken.has_value());
  // Of puts "raw JSON: " before the message of the syntax check.
  EXPECT_EQ(broken.error().message(), "raw JSON: invalid character '}' looking for beginning of value");
}

TEST(JsonWriterTest, FromNlohmannKeepsNumbersAndSortsKeys) {
  // The input has its keys out of order at both levels. 18446744073709551615 fits only the
  // unsigned type, and 1.0 is read as a float but written as 1, because the plain form adds a
  // point only when digits follow it.
  const auto tree = nlohmann::json::parse(
      R"({"z":1,"a":[true,null,1.5,-3,18446744073709551615,"<",1.0],"m":{"y":{},"x":[]}})");
  EXPECT_EQ(Compact(FromNlohmann(tree)),
            R"({"a":[true,null,1.5,-3,18446744073709551615,"\u003c",1],"m":{"x":[],"y":{}},"z":1})");
}

}  // namespace
}  // namespace trelm::base::json
