/*
 * Drives confirmPrompt with string streams in place of a terminal, passing the interactive flag by
 * hand. Each case compares the verdict and the exact output, since the prompt's line break depends
 * on how the input ended.
 */
#include "cli/shared/confirm_tty.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trelm::cli {
namespace {

struct AnswerCase {
  std::string input;
  bool yes;
  std::string printed;
};

class ConfirmPromptTest : public testing::TestWithParam<AnswerCase> {};

// The result is asserted before it is read: a no is a successful result holding false, not a
// failure.
TEST_P(ConfirmPromptTest, ReadsOneLineOnATerminal) {
  std::istringstream in(GetParam().input);
  std::ostringstream out;
  auto answer = confirmPrompt(in, true, out, "Turn it on?");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, GetParam().yes);
  EXPECT_EQ(out.str(), GetParam().printed);
}

// "yes" without a line break still counts, because the end of input ends the line too. Only the
// empty input prints a line break after the prompt. The last case sends 1048576 letters, of which
// 256 are kept, and those are no yes.
INSTANTIATE_TEST_SUITE_P(Answers, ConfirmPromptTest,
                         testing::Values(AnswerCase{"y\n", true, "Turn it on? [y/N] "},
                                         AnswerCase{"  YES \nmore\n", true, "Turn it on? [y/N] "},
                                         AnswerCase{"Yes \n", true, "Turn it on? [y/N] "},
                                         AnswerCase{"yes", true, "Turn it on? [y/N] "},
                                         AnswerCase{"n\n", false, "Turn it on? [y/N] "},
                                         AnswerCase{"\n", false, "Turn it on? [y/N] "},
                                         AnswerCase{"yess\n", false, "Turn it on? [y/N] "},
                                         AnswerCase{"", false, "Turn it on? [y/N] \n"},
                                         AnswerCase{std::string(1 << 20, 'y') + "\n", false,
                                                    "Turn it on? [y/N] "}));

TEST(ConfirmPrompt, WithoutATerminalPrintsTheQuestionAndCannotAsk) {
  // The waiting "y" would be accepted if it were read, so the failure shows that the flag alone
  // decides.
  std::istringstream in("y\n");
  std::ostringstream out;
  auto answer = confirmPrompt(in, false, out, "Turn it on?");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(base::Is(answer.error(), errCannotAsk));
  EXPECT_EQ(out.str(), "Turn it on?\n");
  // Nothing was read: the input is still there for whoever reads next.
  EXPECT_EQ(in.get(), 'y');
}

}  // namespace
}  // namespace trelm::cli
