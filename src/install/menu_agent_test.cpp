/*
 * Pins the exact text that MenuAgentPlistText builds from a program path and a folder path. One
 * case compares the whole document with a stored file, the other looks at how unusual characters
 * in the paths are escaped.
 */
#include "install/menu_agent.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "trelm_test_paths.h"

namespace trelm::install {
namespace {

using ::testing::HasSubstr;

TEST(MenuAgentPlistTest, TheDocumentByteForByte) {
  auto golden = base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/src/install/testdata/menu_agent.plist");
  ASSERT_TRUE(golden) << golden.error().message();
  EXPECT_EQ(MenuAgentPlistText("/Applications/Trelm.app/Contents/MacOS/TrelmMenu",
                               "/Users/alice/Library/Logs/trelm"),
            *golden);
}

TEST(MenuAgentPlistTest, HostilePathsStandEscapedOnTheirOwnLines) {
  struct Case {
    std::string home, line;
  };
  const Case cases[] = {
      {"/Users/a&b", "  <string>/Users/a&amp;b/menu.log</string>\n"},
      {"/Users/\"q\"'a'", "  <string>/Users/&#34;q&#34;&#39;a&#39;/menu.log</string>\n"},
      {"/Users/t\tl\nr", "  <string>/Users/t&#x9;l&#xA;r/menu.log</string>\n"},
      {"/Users/\xff<x>", "  <string>/Users/\uFFFD&lt;x&gt;/menu.log</string>\n"},
  };
  for (const auto& c : cases) {
    const std::string text = MenuAgentPlistText(c.home + "/TrelmMenu", c.home);
    EXPECT_THAT(text, HasSubstr("  <key>StandardOutPath</key>\n" + c.line)) << c.home;
    // The newline count must stay 23 whatever the path holds. The third case has a raw newline in
    // its path, so it would give a higher count if that character were not written as a character
    // reference.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23) << c.home;
  }
}

}  // namespace
}  // namespace trelm::install
