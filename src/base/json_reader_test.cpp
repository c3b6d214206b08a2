/*
 * Pins down what the JSON reader accepts and the exact wording of its errors. The first group of
 * tests feeds raw text to Parse and ParseEvents and covers syntax, number range, duplicate keys,
 * size limit and UTF-8. The second group reads typed values out of one shared document through
 * Fields, where a mismatch must name the path, the JSON kind and the wanted type. Most checks
 * compare whole messages, so a change of wording in the reader shows up here as a failure.
 */
#include "base/json_reader.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::base::json {
namespace {

// Folds success and failure into one string, so a table row or a single EXPECT_EQ can state either
// outcome. The word "parsed" stands for success and can't be mistaken for one of the error texts
// used here.
std::string ParseError(std::string_view text, ParseOptions options = {}) {
  auto parsed = Parse(text, options);
  if (parsed) return "parsed";
  return parsed.error().message();
}

TEST(JsonReaderTest, SyntaxErrorsReadAsTheReferenceDecoder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Input that stops early gives two kinds of message. Where a space could still follow, as in
  // "[1,", the text is merely unfinished and the end is reported. Where a space can't follow, as
  // in "tru" or "1e+", the error blames ' ', because the end of input is judged as if one more
  // space had been read. In "01" the zero is already a whole number, so the 1 counts as a stray
  // byte after it. The last row is one bracket deeper than the 10000 levels accepted in the next
  // test.
  const Case cases[] = {
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\xc3", "invalid character 'Ã' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 bytes so that the row of 10001 brackets doesn't flood the output.
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(ParseError(c.text), c.error);
  }
}

TEST(JsonReaderTest, AcceptsOneValueWithSurroundingWhitespace) {
  for (std::string_view text : {" [1] \n", "\t\"a\"\r\n", "-0.5e+3", "{}", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseError(text), "parsed");
  }
  // White space must leave no mark on the tree, so the result is compared with nlohmann's own
  // parse of the compact text.
  EXPECT_EQ(Parse(R"( {"a": [1, "x"]} )").value(), nlohmann::json::parse(R"({"a":[1,"x"]})"));
  // Exactly 10000 levels must pass, also with the duplicate check switched on, which has to cope
  // with the same nesting.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(ParseError(deep, {.refuse_duplicate_keys = true}), "parsed");
}

TEST(JsonReaderTest, NumbersBeyondADoubleAreRefusedNotThrown) {
  // A one with 309 zeros is 1e309, written without an exponent. The largest double is about
  // 1.8e308, so plain digits can overflow just as 1e400 does.
  const std::string digits310 = "1" + std::string(309, '0');
  const std::string digits10000 = "1" + std::string(9'999, '0');
  // Quoted input is cut to 128 bytes, the cut marked.
  const std::string shown = "1" + std::string(124, '0') + "...";
  // The expected cut is 1 digit, 124 zeros and 3 dots, which makes 128 bytes. Both long numbers
  // therefore give the same message although their lengths differ.
  const std::pair<std::string, std::string> cases[] = {
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"-1e400", "json: cannot unmarshal number -1e400 into Go value of type float64"},
      {R"({"v":1e400})", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {digits310, "json: cannot unmarshal number " + shown + " into Go value of type float64"},
      {digits10000, "json: cannot unmarshal number " + shown + " into Go value of type float64"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(ParseError(text), error);
    // Refusing duplicates must not change how a number error reads, so the same text is expected
    // with the option on.
    EXPECT_EQ(ParseError(text, {.refuse_duplicate_keys = true}), error);
  }
  // This one is still below the largest double and guards against a range check that is too
  // strict.
  EXPECT_EQ(ParseError("1e308"), "parsed");
}

TEST(JsonReaderTest, DuplicateKeys) {
  EXPECT_EQ(Parse(R"({"a":1,"a":2})").value()["a"], 2);  // the last one wins unless refused
  const ParseOptions refuse{.refuse_duplicate_keys = true};
  EXPECT_EQ(ParseError(R"({"a":1,"a":2})", refuse), R"(json: duplicate key "a")");
  // The k inside the array belongs to another object and is no duplicate. The third k repeats the
  // first, so the keys of the outer object must still be remembered after the inner one has
  // closed.
  EXPECT_EQ(ParseError(R"({"o":{"k":1,"x":[{"k":2}],"k":3}})", refuse), R"(json: duplicate key "k")");
  // The same name in sibling or nested objects is fine, since keys are compared within one object.
  EXPECT_EQ(ParseError(R"({"x":{"a":1},"a":2,"l":[{"a":1},{"a":2}]})", refuse), "parsed");
}

TEST(JsonReaderTest, LongKeysAreCutInErrors) {
  const std::string key(5'000, 'k');
  const std::string object = R"({")" + key + R"(":1,")" + key + R"(":2})";
  // The cut applies to the key without its quotes: 125 letters and 3 dots make 128 bytes, and the
  // quotes come on top.
  const std::string shown = "\"" + std::string(125, 'k') + "...\"";
  EXPECT_EQ(ParseError(object, {.refuse_duplicate_keys = true}), "json: duplicate key " + shown);
  // Parse runs with default options here, so the repeated key gets through and the unknown-key
  // check is what fails.
  EXPECT_EQ(RefuseUnknownKeys(*Parse(object), {"a"}).error().message(), "json: unknown field " + shown);
}

TEST(JsonReaderTest, TextsOverTheSizeLimitAreRefusedUnread) {
  // The two texts differ by one space, 9 bytes against 8, which shows that a text exactly as long
  // as the limit is still accepted.
  EXPECT_EQ(ParseError("[1, 2, 3]", {.max_bytes = 8}), "json: text of 9 bytes is over the limit of 8 bytes");
  EXPECT_EQ(ParseError("[1, 2,3]", {.max_bytes = 8}), "parsed");
  // The limit holds without being asked for, before the syntax is looked at.
  const std::string huge = "\"" + std::string(kMaxParseBytes, 'x');
  // The string has no closing quote, so a syntax check would report an unexpected end. Getting the
  // size message instead proves that the size is compared first. The text is one byte over the
  // limit because of its opening quote.
  EXPECT_EQ(ParseError(huge),
            fmt::format("json: text of {} bytes is over the limit of {} bytes", huge.size(), kMaxParseBytes));
  // With the closing quote the text is kMaxParseBytes + 2 bytes long, which just fits the raised
  // limit.
  EXPECT_EQ(ParseError(huge + "\"", {.max_bytes = kMaxParseBytes + 2}), "parsed");
}

TEST(JsonReaderTest, StringsThatNlohmannRefusesFailCleanly) {
  EXPECT_THAT(ParseError("\"\xff\""), testing::HasSubstr("json: invalid UTF-8"));
  EXPECT_THAT(ParseError(R"("\ud800")"), testing::HasSubstr("json: invalid UTF-8"));
}

// Counts what it is shown, to prove the events arrive and a failure stops them.
class CountingReader final : public EventReader {
 public:
  bool null() override { return seen(); }
  bool boolean(bool) override { return seen(); }
  bool number_integer(nlohmann::json::number_integer_t) override { return seen(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) override { return seen(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) override { return seen(); }
  bool string(std::string&) override { return seen(); }
  bool binary(nlohmann::json::binary_t&) override { return seen(); }
  bool start_object(std::size_t) override { return seen(); }
  bool key(std::string&) override { return seen(); }
  bool end_object() override { return seen(); }
  bool start_array(std::size_t) override { return seen(); }
  bool end_array() override { return seen(); }
  int events = 0;

 private:
  // Returning true asks the parser to go on, so the reader itself doesn't cut a parse short and a
  // failure must come from the text.
  bool seen() {
    ++events;
    return true;
  }
};

TEST(JsonReaderTest, ParseEventsFailsAsParseFails) {
  // One text per kind of failure: empty input, trailing bytes, number range, a lone surrogate, bad
  // UTF-8 and size. The last is 18 bytes long, over the limit of 16 used below, while the others
  // stay under it.
  const std::string texts[] = {"", "{} x", "[1e400]", R"(["\ud800"])", "\"\xff\"",
                                "[1, 2, 3, 4, 5, 6]"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    CountingReader reader;
    auto events = ParseEvents(text, reader, 16);
    auto tree = Parse(text, {.max_bytes = 16});
    // Both results must be failures before their errors are read, hence ASSERT and not EXPECT.
    ASSERT_FALSE(tree);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().message(), tree.error().message());
  }
  CountingReader reader;
  ASSERT_TRUE(ParseEvents(R"({"a":[1,-2,3.5,"x",true,null],"b":{}})", reader));
  // The outer object gives 2 events, its two keys 2, the array 2, the array's elements 6 and the
  // empty object 2, which makes 14.
  EXPECT_EQ(reader.events, 14);
}

TEST(JsonReaderTest, UnknownKeys) {
  const auto doc = Parse(R"({"name":"x","port":1,"extra":true})").value();
  EXPECT_EQ(RefuseUnknownKeys(doc, {"name", "port"}).error().message(),
            R"(json: unknown field "extra")");
  EXPECT_TRUE(RefuseUnknownKeys(doc, {"name", "port", "extra"}).has_value());
  auto fields = Fields::Of(doc, "Request").value();
  // Both port and extra are left off the list, so the method on Fields must refuse the document as
  // the free function does.
  EXPECT_FALSE(fields.RefuseUnknown({"name"}).has_value());
}

// Gives each test a fresh document and a Fields view named Request, the name that leads the paths
// in the expected errors.
class FieldsTest : public testing::Test {
 protected:
  template <typename T>
  std::string GetError(std::string_view key) {
    auto value = fields_.Get<T>(key);
    if (value) return "ok";
    return value.error().message();
  }

  // Must be declared before fields_, because members are initialised in the order of declaration
  // and fields_ is built from this one. The numbers sit on the edges of their types: i64_over is
  // INT64_MAX + 1, and 300 fits uint16 but not uint8.
  nlohmann::json doc_ = Parse(R"({
      "i64_max": 9223372036854775807, "i64_min": -9223372036854775808,
      "i64_over": 9223372036854775808, "u64_max": 18446744073709551615,
      "neg": -1, "big": 300, "half": 1.5, "whole_float": 1.0, "text": "s", "flag": true,
      "null": null, "names": ["a", "b"], "mixed": ["a", 1], "map": {"k": 1},
      "meta": {"x": "s", "ok": 2}, "items": [{"n": 1}, null, {"n": "two"}]
    })").value();
  Fields fields_ = Fields::Of(doc_, "Request").value();
};

TEST_F(FieldsTest, IntegersInRange) {
  EXPECT_EQ(fields_.Get<std::int64_t>("i64_max").value(), INT64_MAX);
  EXPECT_EQ(fields_.Get<std::int64_t>("i64_min").value(), INT64_MIN);
  EXPECT_EQ(fields_.Get<std::uint64_t>("u64_max").value(), UINT64_MAX);
  EXPECT_EQ(fields_.Get<int>("neg").value(), -1);
  EXPECT_EQ(fields_.Get<std::uint16_t>("big").value(), 300);
  // An integer in the text may be read as a double, whereas the next test shows that a float isn't
  // read as an int.
  EXPECT_EQ(fields_.Get<double>("big").value(), 300.0);
}

TEST_F(FieldsTest, MismatchesNameFieldAndType) {
  // This is a plain char pointer, and two of those can't be added, so the right-hand side is
  // wrapped in std::string below.
  const auto prefix = "json: cannot unmarshal ";
  EXPECT_EQ(GetError<std::int64_t>("i64_over"),
            prefix + std::string("number 9223372036854775808 into Go struct field Request.i64_over of type int64"));
  EXPECT_EQ(GetError<std::uint64_t>("neg"),
            prefix + std::string("number -1 into Go struct field Request.neg of type uint64"));
  EXPECT_EQ(GetError<std::uint8_t>("big"),
            prefix + std::string("number 300 into Go struct field Request.big of type uint8"));
  EXPECT_EQ(GetError<int>("u64_max"), prefix + std::string("number 18446744073709551615 into Go struct field Request.u64_max of type int"));
  EXPECT_EQ(GetError<int>("half"),
            prefix + std::string("number 1.5 into Go struct field Request.half of type int"));
  // 1.0 is refused although its value is whole, since it was written as a float. The message
  // prints it as 1, without the fraction.
  EXPECT_EQ(GetError<int>("whole_float"),
            prefix + std::string("number 1 into Go struct field Request.whole_float of type int"));
  EXPECT_EQ(GetError<int>("text"),
            prefix + std::string("string into Go struct field Request.text of type int"));
  EXPECT_EQ(GetError<std::string>("flag"),
            prefix + std::string("bool into Go struct field Request.flag of type string"));
  EXPECT_EQ(GetError<bool>("names"),
            prefix + std::string("array into Go struct field Request.names of type bool"));
  // When an element is wrong, the error names the element's type, string, and gives no index. When
  // the container itself is wrong, as in the next check, it names []string.
  EXPECT_EQ(GetError<std::vector<std::string>>("mixed"),
            prefix + std::string("number into Go struct field Request.mixed of type string"));
  EXPECT_EQ(GetError<std::vector<std::string>>("map"),
            prefix + std::string("object into Go struct field Request.map of type []string"));
  // The extra parentheses keep the macro from splitting its arguments at the comma in the map
  // type.
  EXPECT_EQ((GetError<std::map<std::string, std::string>>("map")),
            prefix + std::string("number into Go struct field Request.map of type string"));
}

TEST_F(FieldsTest, MissingAndNullGiveZeroValues) {
  EXPECT_FALSE(fields_.Has("absent"));
  // A null member counts as absent, so callers can't tell the two apart through Has.
  EXPECT_FALSE(fields_.Has("null"));
  EXPECT_TRUE(fields_.Has("text"));
  EXPECT_EQ(fields_.Get<std::string>("absent").value(), "");
  EXPECT_EQ(fields_.Get<std::int64_t>("null").value(), 0);
  EXPECT_EQ(fields_.Get<std::vector<std::string>>("absent").value(), std::vector<std::string>{});
  // An optional separates a null from a real false, which a plain bool would fold into one value.
  EXPECT_EQ(fields_.Get<std::optional<bool>>("null").value(), std::nullopt);
  EXPECT_EQ(fields_.Get<std::optional<bool>>("flag").value(), true);
  EXPECT_EQ(fields_.Get<std::vector<std::string>>("names").value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((fields_.Get<std::map<std::string, int>>("map").value()),
            (std::map<std::string, int>{{"k", 1}}));
}

TEST_F(FieldsTest, NestedObjects) {
  auto meta = fields_.Object("meta", "Meta").value();
  EXPECT_EQ(meta.Get<int>("ok").value(), 2);
  // The path grows by the member's name, giving Request.meta.x. The type name Meta passed to
  // Object shows up when the member itself isn't an object, as in the next check.
  EXPECT_EQ(meta.Get<int>("x").error().message(),
            "json: cannot unmarshal string into Go struct field Request.meta.x of type int");
  EXPECT_EQ(fields_.Object("text", "Meta").error().message(),
            "json: cannot unmarshal string into Go struct field Request.text of type Meta");
  // An absent object reads as one without members, so nested reads need no check of their own.
  EXPECT_FALSE(fields_.Object("absent", "Meta").value().Has("x"));

  auto items = fields_.Objects("items", "Item").value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Get<int>("n").value(), 1);
  // The null element keeps its place in the list and reads as an empty object, so n is 0.
  EXPECT_EQ(items[1].Get<int>("n").value(), 0);
  EXPECT_EQ(items[2].Get<int>("n").error().message(),
            "json: cannot unmarshal string into Go struct field Request.items.n of type int");
  // A string element fails as Item, while a member that is no array at all fails as []Item.
  EXPECT_EQ(fields_.Objects("names", "Item").error().message(),
            "json: cannot unmarshal string into Go struct field Request.names of type Item");
  EXPECT_EQ(fields_.Objects("meta", "Item").error().message(),
            "json: cannot unmarshal object into Go struct field Request.meta of type []Item");
}

TEST(JsonReaderTest, TopLevelDecoding) {
  // Without a field to name, the message says "Go value" in place of the struct field path.
  EXPECT_EQ(Fields::Of(nlohmann::json::array(), "Request").error().message(),
            "json: cannot unmarshal array into Go value of type Request");
  EXPECT_EQ(Decode<std::int64_t>(nlohmann::json("x")).error().message(),
            "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(Decode<std::vector<int>>(nlohmann::json::parse("[1,2]")).value(),
            (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace trelm::base::json
