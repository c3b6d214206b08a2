/*
 * Fixes the edge cases callers can rely on: empty pieces kept by Split but dropped by Fields, case
 * folding, and which spaces each trimming function removes. Wide spaces inside a text stay, as do
 * incomplete byte sequences.
 */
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

TEST(Strings, TrimUnicodeSpaceTakesWideSpacesPastedFromChats) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\u3000vless://x\u3000", "vless://x"},
      {"\u00a0 link\u00a0\n", "link"},
      {"\u2003\u202f\u205f\u2028a\u2029\u0085\u1680", "a"},
      {" a\u3000b ", "a\u3000b"},
      {"\u3000", ""},
      {"\u3001a", "\u3001a"},      // an ideographic comma is not white space
      {"\xe3\x80", "\xe3\x80"},  // a cut-off space stays
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(TrimUnicodeSpace(text), want) << text;
  // The ASCII version must leave an ideographic space alone; only the Unicode one takes it off.
  EXPECT_EQ(TrimSpace("\u3000a"), "\u3000a");
}

}  // namespace
}  // namespace trelm::base
