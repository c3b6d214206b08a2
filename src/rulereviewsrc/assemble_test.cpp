/*
 * Checks how the rule review's input is gathered, using real files in a temporary folder for the
 * China lists and lambdas in place of the Core's status report. Assemble gets a null fetcher where
 * only lists and rules matter, and a canned report where the history does. The expected texts are
 * compared whole in most cases, so a change of wording in Assemble or CoreRuleHistory has to be
 * made here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "rulereviewsrc/assemble.h"

namespace trelm::rulereviewsrc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The lambda owns a copy of the report, so the fetcher stays usable after the argument is gone and
// gives the same answer on each call.
StatusFetcher Answering(stats::Report report) {
  return [report] { return base::Result<stats::Report>(report); };
}

struct ChinaCase {
  std::string name;
  bool configured;             // lists.china_domain names a file
  bool exists;                 // the file read is there
  std::string embedded;        // the program's own copy
  bool china_set;              // a set to compare with
  bool fallback;
  std::string source_template;  // {path} and {err} stand for the path and the read error
  std::string skip_template;
};

std::string Filled(std::string text, const std::string& path, const std::string& err) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{path}", path}, {"{err}", err}}) {
    // The search resumes after the inserted value, so a value that contained its own key could not
    // loop forever.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

TEST(AssembleTest, TheChinaListRowsWithTheirTextsAsTheyStand) {
  const std::vector<ChinaCase> cases = {
      {"read, configured", true, true, "x.cn\n", true, false, "你在 lists.china_domain 指的列表({path})", ""},
      {"read, data directory", false, true, "x.cn\n", true, false, "Core 当前实际使用的 china 列表({path})", ""},
      {"configured, unreadable, never falls back", true, false, "x.cn\n", false, false, "",
       "你在 lists.china_domain 指了自己的列表({path}),读不到({err}),这一类没有比对"},
      {"data directory unreadable, embedded copy", false, false, "x.cn\n", true, true,
       "内嵌快照(读不到 Core 实际使用的列表 {path}:{err},已回落,可能与 Core 此刻用的不一致)", ""},
      {"data directory unreadable, no embedded copy", false, false, "", false, false, "",
       "Core 实际使用的列表({path})读不到({err}),也没有内嵌快照可回落,这一类没有比对"},
  };
  for (const ChinaCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    config::Config config;
    config.data_dir = dir.path();
    const std::string path = c.configured ? dir.Join("mine.txt") : dir.Join("china_domain.txt");
    if (c.configured) config.lists.china_domain = path;
    if (c.exists) Write(path, "# list\n  example.cn  \n");
    // The expected error comes from reading the same absent file, so the table need not spell out
    // the system's wording.
    const std::string err = c.exists ? "" : base::ReadFile(path).error().message();
    rulereview::Input input = Assemble(config, c.embedded, nullptr);
    EXPECT_EQ(input.China.has_value(), c.china_set);
    if (input.China) {
      // The file holds only example.cn and the embedded copy only x.cn, so a hit also proves which
      // list was loaded. Both probes are subdomains, and the file's entry is padded with spaces.
      EXPECT_TRUE(input.China->Match(c.exists ? "www.example.cn" : "a.x.cn"));
    }
    EXPECT_EQ(input.ChinaFallback, c.fallback);
    EXPECT_EQ(input.ChinaSource, Filled(c.source_template, path, err));
    EXPECT_EQ(input.ChinaSkipReason, Filled(c.skip_template, path, err));
    EXPECT_EQ(input.HistorySkipReason, "这条路径没有读 Core 的累计历史");
    EXPECT_FALSE(input.History);
  }
}

TEST(AssembleTest, AnEmptyDataDirReadsTheCoresDefaultFolder) {
  rulereview::Input input = Assemble(config::Config{}, "", nullptr);
  // Whether that file exists depends on the machine running the test: the path lands in the source
  // text if it can be read and in the skip reason if not. Joining the two covers both.
  EXPECT_THAT(input.ChinaSource + input.ChinaSkipReason, HasSubstr("(/var/lib/trelm/china_domain.txt)"));
}

TEST(AssembleTest, ADirectoryOrAHugeFileAtTheConfiguredListIsASkipReason) {
  base::TempDir dir;
  config::Config config;
  // The embedded copy is offered here and for the huge file, yet a configured list that cannot be
  // read must not fall back to it.
  config.lists.china_domain = dir.path();
  EXPECT_THAT(Assemble(config, "x.cn", nullptr).ChinaSkipReason, HasSubstr("读不到("));

  const std::string huge = dir.Join("huge.txt");
  Write(huge, "");
  // Growing the empty file with truncate gives it a size of 100 MiB, above the 32 MiB of
  // kMaxChinaListBytes, without writing that much data.
  ASSERT_EQ(::truncate(huge.c_str(), 100 << 20), 0);
  config.lists.china_domain = huge;
  rulereview::Input input = Assemble(config, "x.cn", nullptr);
  EXPECT_FALSE(input.China);
  EXPECT_THAT(input.ChinaSkipReason, HasSubstr("file too large"));
}

TEST(AssembleTest, RulesOfEveryGroupInOrderAndTheGlobalFlag) {
  config::Config config;
  config.global = true;
  config.rules = {{.direct = {"a.com", "b.com"}, .proxy = {"p.com"}}, {.direct = {" C.com "}, .proxy = {"q.com"}}};
  config.SharedRules = {{.direct = {"shared.com"}}};
  rulereview::Input input = Assemble(config, "", nullptr);
  // Patterns come group by group and unaltered: " C.com " keeps its spaces and capital. The entry
  // in SharedRules must not show up.
  EXPECT_THAT(input.Direct, ElementsAre("a.com", "b.com", " C.com "));
  EXPECT_THAT(input.Proxy, ElementsAre("p.com", "q.com"));
  EXPECT_TRUE(input.GlobalProxy);
}

TEST(ChinaDomainPatternsTest, KeepsOnlyThePatternLines) {
  // Trimming comes before the comment check, so " #x" is dropped, and it also takes the "\r" off
  // b.cn. The last line counts without a newline.
  EXPECT_THAT(chinaDomainPatterns("a.cn\n\n   \n# note\n  b.cn \r\n #x\nc.cn"), ElementsAre("a.cn", "b.cn", "c.cn"));
}

TEST(CoreRuleHistoryTest, ReasonsAndSummedKeys) {
  EXPECT_EQ(CoreRuleHistory([] { return base::Result<stats::Report>(base::Fail(base::Error("dial: refused"))); })
                .SkipReason,
            "Core 没在跑或控制面读不到(dial: refused),没有累计历史");
  EXPECT_EQ(CoreRuleHistory(Answering({})).SkipReason, "这一版 Core 没有发布累计历史");
  stats::Report skipped;
  skipped.RuleHistory = stats::RuleHistorySnapshot{.SkipReason = "history file was corrupt; restarted"};
  CoreHistory passed = CoreRuleHistory(Answering(skipped));
  EXPECT_EQ(passed.SkipReason, "history file was corrupt; restarted");
  EXPECT_FALSE(passed.History);

  stats::Report report;
  report.RuleHistory = stats::RuleHistorySnapshot{
      .Rules = {{.Source = "user_direct", .Rule = "a.com", .Attempts = 2, .Failures = 1},
                {.Source = "user_proxy", .Rule = "a.com", .Attempts = 5},
                {.Source = "user_direct", .Rule = "a.com", .Attempts = 3, .Failures = 2}},
      .UptimeSeconds = 1209600,
      .Decisions = 20000,
      .Versions = {"1.0", "1.1"},
      .Overflowed = true};
  CoreHistory history = CoreRuleHistory(Answering(report));
  ASSERT_TRUE(history.History);
  // Source and rule together form the key: the two user_direct entries add up to 2+3=5 attempts
  // and 1+2=3 failures, while user_proxy keeps its own 5 for the same a.com.
  EXPECT_EQ(*history.History, (rulereview::RuleHistory{{{"user_direct", "a.com"}, {5, 3}},
                                                        {{"user_proxy", "a.com"}, {5, 0}}}));
  // 1209600 seconds divided by 86400 is 14 days.
  EXPECT_EQ(rulereview::roundDays(history.Uptime), "14 days");
  EXPECT_EQ(history.Decisions, 20000);
  EXPECT_EQ(history.Versions, 2);
  EXPECT_TRUE(history.Overflowed);
  EXPECT_EQ(history.SkipReason, "");

  rulereview::Input input = Assemble(config::Config{}, "", Answering(report));
  EXPECT_TRUE(input.History);
  EXPECT_EQ(input.HistoryVersions, 2);
  EXPECT_TRUE(input.HistoryOverflowed);
}

}  // namespace
}  // namespace trelm::rulereviewsrc
