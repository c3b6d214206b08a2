#include "base/value_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace trelm::base {
namespace {

using namespace std::chrono_literals;

TEST(ValueTextTest, PlainValues) {
  EXPECT_EQ(ValueText(true), "true");
  EXPECT_EQ(ValueText(false), "false");
  EXPECT_EQ(ValueText(-42), "-42");
  EXPECT_EQ(ValueText(uint8_t{255}), "255");
  EXPECT_EQ(ValueText("text as is"), "text as is");
  EXPECT_EQ(ValueText(90s), "1m30s");
  EXPECT_EQ(ValueText(Error("boom")), "boom");
  EXPECT_EQ(ValueText(static_cast<const Error*>(nullptr)), "<nil>");
  EXPECT_EQ(ValueText(std::optional<Error>()), "<nil>");
}

TEST(ValueTextTest, ListsInBrackets) {
  EXPECT_EQ(ValueText(std::vector<uint8_t>{5, 255}), "[5 255]");
  EXPECT_EQ(ValueText(std::vector<int>{1, -2, 3}), "[1 -2 3]");
  EXPECT_EQ(ValueText(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(ValueText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ValueText(std::vector<uint8_t>{}), "[]");
  EXPECT_EQ(ValueText(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(ValueText(std::vector<std::vector<int>>{{1, 2}, {}, {3}}), "[[1 2] [] [3]]");
  EXPECT_EQ(ValueText(std::vector<Duration>{1s, 1500ms}), "[1s 1.5s]");
}

}  // namespace
}  // namespace trelm::base
