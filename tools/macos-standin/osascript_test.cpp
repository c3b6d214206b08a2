/*
 * Checks that escapes are undone in both literals and that three malformed scripts are refused.
 */
#include "osascript.h"

#include <gtest/gtest.h>

namespace trelm::standin {
namespace {

TEST(OsascriptStandin, ReadsTheTwoStringLiteralsOfTheAdminScript) {
  auto script = ParseAdminScript(
      R"(do shell script "'/a \"b\" \\ c' leakcheck-helper" with administrator privileges with prompt "why \"now\"")");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->command, R"('/a "b" \ c' leakcheck-helper)");
  EXPECT_EQ(script->prompt, R"(why "now")");
  EXPECT_FALSE(ParseAdminScript(R"(do shell script "x" with administrator privileges)"));
  // The unclosed first literal runs on to the quote before y, so the words expected after it are
  // missing.
  EXPECT_FALSE(ParseAdminScript(R"(do shell script "x with administrator privileges with prompt "y")"));
  EXPECT_FALSE(ParseAdminScript(R"(do shell script "x" with administrator privileges with prompt "y" & "z")"));
}

}  // namespace
}  // namespace trelm::standin
