/*
 * Pins that empty text still makes a word and that expansions, backticks and backslashes pass
 * unchanged.
 */
#include "base/shell_word.h"

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

TEST(ShellWordTest, KeepsEverythingButTheQuoteLiteral) {
  EXPECT_EQ(ShellWord(""), "''");
  EXPECT_EQ(ShellWord("a.com"), "'a.com'");
  EXPECT_EQ(ShellWord("it's $(id) `x` \\n"), "'it'\\''s $(id) `x` \\n'");
}

}  // namespace
}  // namespace trelm::base
