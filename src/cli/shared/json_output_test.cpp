/*
 * Checks writeJSON's exact layout and its all-or-nothing output through an in-memory C stream.
 */
#include "cli/shared/json_output.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

namespace json = base::json;

// What writeJSON put on a stream, and its status.
std::pair<std::string, base::Status> Written(const json::Value& value) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  auto status = writeJSON(out, value);
  // The memory stream settles buffer and size on flush or close, so closing comes before the text
  // is read; the buffer is then the caller's to free.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return {text, status};
}

TEST(WriteJSON, TwoSpacesPerLevelUnescapedHTMLAndOneNewline) {
  json::Object inner;
  inner.Add("rule", "a<b>&c");
  json::Object outer;
  outer.Add("name", "x").Add("nested", inner);
  auto [text, status] = Written(outer);
  ASSERT_TRUE(status);
  EXPECT_EQ(text, "{\n  \"name\": \"x\",\n  \"nested\": {\n    \"rule\": \"a<b>&c\"\n  }\n}\n");
}

TEST(WriteJSON, AnUnencodableValueWritesNothing) {
  json::Object value;
  // The good member comes first, so a writer that emitted text while encoding would leave part of
  // it behind.
  value.Add("ok", 1).Add("bad", std::nan(""));
  auto [text, status] = Written(value);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace trelm::cli
