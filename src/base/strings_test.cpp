#include "base/strings.h"

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

TEST(Strings, TrimSplitAndFoldLikeTheProductExpects) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Fields("  a \t b\nc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(EqualFold("HOME", "home"));
  EXPECT_FALSE(EqualFold("home", "homes"));
  EXPECT_EQ(ToLower("Example.COM."), "example.com.");
  EXPECT_EQ(JoinStrings({"a", "b"}, ", "), "a, b");
}

}  // namespace
}  // namespace trelm::base
