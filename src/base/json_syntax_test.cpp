#include "base/json_syntax.h"

#include <string>

#include <gtest/gtest.h>

namespace trelm::base::json {
namespace {

// A stream's first value ends where a streaming reader stops: a text, number or literal at
// the byte after it (which is left unread), an object or array at its closing bracket.
TEST(FirstValueLengthTest, EndsWhereAStreamingReaderStops) {
  const struct {
    std::string text;
    std::size_t length;
  } cases[] = {
      {R"({"a":[1,{}]} {"b":2})", 12},
      {" \n[] trailing", 4},
      {R"("x\"y"zz)", 6},
      {"12345,", 5},
      {"-1.5e+3]", 7},
      {"truex", 4},
      {"null", 4},
      {"0", 1},
      {"[[1]]]]]", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto length = FirstValueLength(c.text);
    ASSERT_TRUE(length.has_value()) << length.error().message();
    EXPECT_EQ(*length, c.length);
  }
}

TEST(FirstValueLengthTest, FailsInsideTheValueOnly) {
  const struct {
    std::string text;
    std::size_t max_depth;
    std::string error;  // empty: read
  } cases[] = {
      {"", kMaxDepth, "unexpected end of JSON input"},
      {"   ", kMaxDepth, "unexpected end of JSON input"},
      {R"({"a":)", kMaxDepth, "unexpected end of JSON input"},
      {"\"open", kMaxDepth, "unexpected end of JSON input"},
      {"[1,]", kMaxDepth, "invalid character ']' looking for beginning of value"},
      {"tru", kMaxDepth, "invalid character ' ' in literal true (expecting 'e')"},
      {"x{}", kMaxDepth, "invalid character 'x' looking for beginning of value"},
      {std::string(10'001, '['), kMaxDepth, "invalid character '[' exceeded max depth"},
      {"[[[]]]", 3, ""},
      {"[[{\"a\":[]}]]", 3, "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto length = FirstValueLength(c.text, c.max_depth);
    if (c.error.empty()) {
      EXPECT_EQ(length.value_or(0), c.text.size());
      continue;
    }
    ASSERT_FALSE(length.has_value());
    EXPECT_EQ(length.error().message(), c.error);
  }
}

}  // namespace
}  // namespace trelm::base::json
