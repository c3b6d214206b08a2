/*
 * Pins how flagsAfterArgs splits words into positional arguments and flag values, and how
 * shownArgument quotes text. Most cases sit in a table that one parameterized test runs with fixed
 * flags: name and udp take a value, yes and y are boolean. Two plain tests cover an oversized flag
 * and the quoting itself.
 */
#include "cli/shared/flags_after_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

using testing::ElementsAreArray;

// One row of the table. When error is set only the message is compared, so positional and values
// stay empty in those rows.
struct FlagsCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::string error;  // empty: it succeeds
};

class FlagsAfterArgsTest : public testing::TestWithParam<FlagsCase> {};

TEST_P(FlagsAfterArgsTest, SplitsOrRefuses) {
  const FlagsCase& c = GetParam();
  auto split = flagsAfterArgs(c.args, {"name", "udp"}, {"yes", "y"});
  // A failed Result holds no split to look at, so the refusing cases end here before anything is
  // dereferenced.
  if (!c.error.empty()) {
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_THAT(split->positional, ElementsAreArray(c.positional));
  // The result's map has a transparent comparator and so is another type than the row's map;
  // copying its entries makes the two comparable.
  const std::map<std::string, std::string> values(split->values.begin(), split->values.end());
  EXPECT_EQ(values, c.values);
}

// The row's name becomes the test's suffix, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsAfterArgsTest,
    testing::Values(
        FlagsCase{"LinkThenNameAndUDP",
                  {"ss://a", "--name", "home", "--udp", "hy2://b"},
                  {"ss://a"},
                  {{"name", "home"}, {"udp", "hy2://b"}}},
        FlagsCase{"ValueAfterEquals", {"x", "--name=home"}, {"x"}, {{"name", "home"}}},
        FlagsCase{"EmptyValueAfterEquals", {"x", "--name="}, {"x"}, {{"name", ""}}},
        FlagsCase{"OneDashAndManyDashes",
                  {"-name", "a", "---udp", "b"},
                  {},
                  {{"name", "a"}, {"udp", "b"}}},
        FlagsCase{"LaterOccurrenceWins", {"--name", "a", "--name", "b"}, {}, {{"name", "b"}}},
        FlagsCase{"LoneDashIsPositional", {"-", "x"}, {"-", "x"}, {}},
        FlagsCase{"ValueMayStartWithDash", {"--name", "--yes"}, {}, {{"name", "--yes"}}},
        FlagsCase{"BooleanAlone", {"on", "--y"}, {"on"}, {{"y", "true"}}},
        FlagsCase{"BooleanTakesItsParsedValue", {"on", "--yes=false"}, {"on"}, {{"yes", "false"}}},
        FlagsCase{
            "BooleanTrueSpellings", {"--yes=1", "--y=T"}, {}, {{"yes", "true"}, {"y", "true"}}},
        FlagsCase{"BooleanBogusValue",
                  {"on", "--yes=bogus"},
                  {},
                  {},
                  "invalid value \"bogus\" for flag -yes"},
        FlagsCase{
            "UnknownFlagAsWritten", {"x", "--colour", "red"}, {}, {}, "unknown flag --colour"},
        FlagsCase{"DoubleDashAlone", {"x", "--"}, {}, {}, "unknown flag --"},
        FlagsCase{"ValuedFlagWithoutValue", {"x", "--name"}, {}, {}, "--name needs a value"},
        FlagsCase{"UnknownFlagWithEscapeIsQuoted",
                  {"--\x1b[2Jx"},
                  {},
                  {},
                  "unknown flag \"--\\x1b[2Jx\""}),
    [](const auto& info) { return info.param.name; });

// The flag is over 1,048,576 bytes long, so a message under 200 bytes proves the cut, and its
// start proves the quoting.
TEST(FlagsAfterArgs, AMegabyteFlagIsCutInItsError) {
  auto split = flagsAfterArgs({"--" + std::string(1 << 20, 'z')}, {}, {});
  ASSERT_FALSE(split);
  EXPECT_LT(split.error().message().size(), 200u);
  EXPECT_TRUE(split.error().message().starts_with("unknown flag \"--zzz"));
}

// Multibyte text counts as printable and passes unchanged, while a lone 0xff is no valid UTF-8 and
// comes out escaped.
TEST(ShownArgument, KeepsPrintableTextAndQuotesTheRest) {
  EXPECT_EQ(shownArgument("--名字"), "--名字");
  EXPECT_EQ(shownArgument("a\tb"), "\"a\\tb\"");
  EXPECT_EQ(shownArgument("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace trelm::cli
