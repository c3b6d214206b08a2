/*
 * Runs ParseLatestTag over accepted and refused texts, then checks the exact wording of two
 * refusals.
 */
#include "releasemanifest/latest_tag.h"

#include <string>

#include <gtest/gtest.h>

namespace trelm::releasemanifest {
namespace {

TEST(LatestTag, OnlyAPlainVersionWordNamesARelease) {
  struct Case {
    std::string text;
    std::string tag;  // empty: refused
  };
  // 2 + 62 = 64 bytes, the longest tag allowed; the same with one more "a" is refused.
  const std::string longest = "v1" + std::string(62, 'a');
  const std::vector<Case> cases = {
      {"v0.5.22", "v0.5.22"},
      {"  v0.5.22\r\n", "v0.5.22"},
      {"v1.0.0-rc.1+build", "v1.0.0-rc.1+build"},
      {longest, longest},
      {longest + "a", ""},
      {"v../../x", ""},
      {"v1..2", ""},
      {"0.5.22", ""},
      {"vx", ""},
      {"v", ""},
      {"", ""},
      {"v1/2", ""},
      {"v1\x01", ""},
      {"v1 v2", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseLatestTag(c.text);
    if (c.tag.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      // Only the fixed start is compared here; the quoted part is the subject of the next test.
      EXPECT_TRUE(parsed.error().message().starts_with("the download site's latest file does not name a release ("))
          << parsed.error().message();
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.tag);
    }
  }
}

TEST(LatestTag, TheRefusalQuotesTheTextCutTo80Bytes) {
  // The bell is not white space, so trimming stops at it and the newline before it stays in the
  // text, to be shown escaped.
  auto control = ParseLatestTag("v1\n\x07");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().message(), R"(the download site's latest file does not name a release ("v1\n\a"))");

  auto long_text = ParseLatestTag(std::string(300, 'x'));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().message(),
            "the download site's latest file does not name a release (\"" + std::string(80, 'x') + "…\")");
}

}  // namespace
}  // namespace trelm::releasemanifest
