/*
 * Tests name cleaning with a table of values and the file functions against a real file in a
 * temporary directory. The table puts cases on both sides of the limits: 64 and 65 code points,
 * and the edges of the control ranges. The file tests write through RecordRuleOrigin or directly,
 * then check the bytes, the file's metadata or what the load and publish functions return.
 */
#include "guardian/rules/rule_origins.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
struct AppCase {
  std::string name;
  std::string app;
  std::optional<std::string> clean;
};

class AppNames : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppNames, AreTrimmedAndRefusedWhenEmptyTooLongOrHoldingControls) {
  EXPECT_EQ(CleanRuleOriginApp(GetParam().app), GetParam().clean);
}

// The NUL case passes its length, since the text would otherwise end at "A" and be accepted.
// Literals are split before "B" because B is a hex digit and would extend the escape. The bytes C2
// 85, C2 9F and C2 A0 are U+0085, U+009F and U+00A0, the last being the first code point past the
// control range. U+0085 and U+00A0 count as Unicode spaces, so they stand between letters, where
// trimming cannot reach them. The 64 Chinese characters take 192 bytes, which shows that the limit
// is not in bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, AppNames,
    ::testing::Values(AppCase{"padded", "  Safari \t", "Safari"}, AppCase{"empty", "", std::nullopt},
                      AppCase{"blank", " \t ", std::nullopt}, AppCase{"tab_inside", "We\tChat", std::nullopt},
                      AppCase{"nul", std::string("A\0B", 3), std::nullopt},
                      AppCase{"del", "A\x7f", std::nullopt},
                      AppCase{"c1_next_line", "A\xC2\x85" "B", std::nullopt},
                      AppCase{"c1_last", "A\xC2\x9F", std::nullopt},
                      AppCase{"after_c1_is_fine", "A\xC2\xA0" "B", "A\xC2\xA0" "B"},
                      AppCase{"64_ascii", Repeat("a", 64), Repeat("a", 64)},
                      AppCase{"65_ascii", Repeat("a", 65), std::nullopt},
                      AppCase{"64_chinese", Repeat("微", 64), Repeat("微", 64)},
                      AppCase{"65_chinese", Repeat("微", 65), std::nullopt},
                      // Each invalid byte counts as one code point: 63 letters and one stray
                      // byte fit, a second stray byte does not.
                      AppCase{"invalid_byte_counts_one", Repeat("a", 63) + "\xFF", Repeat("a", 63) + "\xFF"},
                      AppCase{"two_invalid_bytes", Repeat("a", 63) + "\xFF\xFE", std::nullopt},
                      // A cut sequence is one invalid byte each, not a C1 control.
                      AppCase{"lone_c2_lead", "A\xC2", "A\xC2"}),
    [](const auto& info) { return info.param.name; });

class OriginsFile : public ::testing::Test {
 protected:
  base::TempDir dir;
  // Must follow dir, because members are initialised in order of declaration and this one uses it.
  std::string path = dir.Join("rule-origins.json");
};

// Of the four calls two leave an entry: the remove only reads, and "not a pattern" yields no key.
TEST_F(OriginsFile, RecordsOnlyAddsUnderTheCanonicalKeyAsCompactSortedJSON) {
  RecordRuleOrigin(path, "add", "direct", "*.Foo.Example.", " Chat ");
  RecordRuleOrigin(path, "add", "proxy", "b.example", "Mail");
  RecordRuleOrigin(path, "remove", "proxy", "c.example", "Other");
  RecordRuleOrigin(path, "add", "proxy", "not a pattern", "Other");
  EXPECT_EQ(base::ReadFile(path).value(), R"({"direct|*.foo.example":"Chat","proxy|b.example":"Mail"})");
  struct stat info {};
  // The mask drops the file type bits that st_mode also carries.
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A save renames a new file into place, which would change the inode; an equal inode therefore
// means that nothing was written. "A.example" shares its key with "a.example".
TEST_F(OriginsFile, TheSameNameAgainDoesNotRewriteTheFile) {
  RecordRuleOrigin(path, "add", "direct", "a.example", "Chat");
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  RecordRuleOrigin(path, "add", "direct", "A.example", "Chat");
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
}

// "[1,2]" is valid JSON, so it is the decoding into a map that fails here, not the parsing.
TEST_F(OriginsFile, AnArrayCountsAsEmptyAndTheNextAddReplacesIt) {
  ASSERT_TRUE(base::WriteFileAtomic(path, "[1,2]"));
  base::LogCapture log;
  EXPECT_TRUE(LoadRuleOrigins(path).empty());
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("guardian_rule_origins_unreadable err=")));
  RecordRuleOrigin(path, "add", "direct", "a.example", "Chat");
  EXPECT_EQ(LoadRuleOrigins(path), (RuleOrigins{{"direct|a.example", "Chat"}}));
}

// One pattern is recorded under both kinds; asking for the direct rule must give "Second" and
// leave out "First".
TEST_F(OriginsFile, PublishedShowsOnlyRulesOfTheirOwnKind) {
  RecordRuleOrigin(path, "add", "proxy", "a.example", "First");
  RecordRuleOrigin(path, "add", "direct", "a.example", "Second");
  EXPECT_EQ(PublishedRuleOrigins(path, {"A.example"}, {}), (RuleOrigins{{"direct|a.example", "Second"}}));
  EXPECT_EQ(PublishedRuleOrigins(path, {}, {}), std::nullopt);
  EXPECT_EQ(PublishedRuleOrigins("", {"a.example"}, {}), std::nullopt);
}

}  // namespace
}  // namespace trelm::guardian
