/*
 * Runs the accumulator on files in a temporary directory, with real counters and a manual clock,
 * and reads the file back to see what a flush left there. One accumulator stands for one run of
 * the Core, so a test that needs several runs makes several of them on the same path. The tests
 * tell apart a write that fails, a file that does not decode, which is replaced, and a file that
 * cannot be read just now, which has to stay. Where a flush failed, the totals expected later show
 * that each attempt and each second is added exactly once.
 */
#include "supervisor/rules/history_accumulator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/file.h"
#include "base/log.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;

// `dir` is declared before `path` because the path is built from it. The accumulator refers to the
// clock and, through its callback, to the rig itself, so the rig must outlive it. `rules` is read
// at each flush, and a test removes a user's rule by assigning a new set.
struct HistoryRig {
  base::TempDir dir;
  base::ManualClock clock;
  std::string path = dir.Join("rule-history.json");
  std::set<std::string> rules = {"a.com", "b.com"};

  // Run time starts at the clock's time of this call, so time advanced before Make() is not
  // counted.
  std::unique_ptr<ruleHistoryAccumulator> Make(std::shared_ptr<const stats::Counters> counters,
                                               std::string version = "v0.5.21") {
    return std::make_unique<ruleHistoryAccumulator>(
        path, std::move(counters), std::move(version), [this] { return rules; }, clock,
        clock.Now());
  }
  ruleHistory File() const { return loadRuleHistory(path).value(); }
};

stats::RuleOutcome Outcome(std::string source, std::string rule, std::int64_t attempts,
                           std::int64_t failures,
                           std::map<std::string, std::int64_t, std::less<>> kinds = {}) {
  return {std::move(source), std::move(rule), attempts, failures, std::move(kinds)};
}

TEST(RuleHistoryAccumulator, FirstFlushWritesAFreshFileAndPublishesIt) {
  HistoryRig rig;
  auto counters = std::make_shared<stats::Counters>();
  // Counted before the accumulator exists, and still part of its first flush.
  counters->RuleAttempt("user_proxy", "a.com");
  counters->RuleFailure("user_proxy", "a.com", "timeout");
  auto history = rig.Make(counters);
  EXPECT_FALSE(history->snapshot()) << "nothing to show before the first flush";

  ASSERT_TRUE(history->flush());
  const ruleHistory file = rig.File();
  EXPECT_EQ(file.Entries, (std::vector{Outcome("user_proxy", "a.com", 1, 1, {{"timeout", 1}})}));
  EXPECT_EQ(file.UptimeSeconds, 0);
  // An attempt is one decision; the failure that follows it adds none.
  EXPECT_EQ(file.Decisions, 1);
  EXPECT_EQ(file.Versions, (std::vector<std::string>{"v0.5.21"}));
  EXPECT_EQ(file.TrackingLimit, 256);
  EXPECT_EQ(file.UpdatedAt, rig.clock.Now());

  const auto snap = history->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Rules, (std::vector{Outcome("user_proxy", "a.com", 1, 1)}))
      << "the status snapshot carries no failure kinds";
  EXPECT_EQ(snap->Versions, file.Versions);
  EXPECT_EQ(snap->UpdatedAt, rig.clock.Now());
  EXPECT_EQ(snap->SkipReason, "");
}

TEST(RuleHistoryAccumulator, EachFlushAddsOnlyTheGrowthSinceTheLastOne) {
  HistoryRig rig;
  auto counters = std::make_shared<stats::Counters>();
  auto history = rig.Make(counters);
  counters->RuleAttempt("user_proxy", "a.com");
  counters->RuleFailure("user_proxy", "a.com", "refused");
  ASSERT_TRUE(history->flush());
  rig.clock.Advance(300s);
  // Only time has passed since the last flush, so the uptime grows by 300 seconds and the entry
  // has to stay at one attempt.
  ASSERT_TRUE(history->flush());
  EXPECT_EQ(rig.File().Entries,
            (std::vector{Outcome("user_proxy", "a.com", 1, 1, {{"refused", 1}})}))
      << "an unchanged rule is not counted again";

  // For a.com the counter goes from 1 to 2, so 1 is added to the 1 in the file. b.com has no
  // earlier count, so its whole count is growth.
  counters->RuleAttempt("user_proxy", "a.com");
  counters->RuleAttempt("user_direct", "b.com");
  rig.clock.Advance(300s);
  ASSERT_TRUE(history->flush());
  const ruleHistory file = rig.File();
  EXPECT_EQ(file.Entries, (std::vector{Outcome("user_proxy", "a.com", 2, 1, {{"refused", 1}}),
                                       Outcome("user_direct", "b.com", 1, 0)}));
  // One decision from the first flush and two from the last make 3; the uptime is 0 + 300 + 300.
  EXPECT_EQ(file.Decisions, 3);
  EXPECT_EQ(file.UptimeSeconds, 600);
}

TEST(RuleHistoryAccumulator, FailedWriteLeavesTheGrowthForTheNextFlush) {
  HistoryRig rig;
  // The path has to change before Make(), which copies it into the accumulator.
  rig.path = rig.dir.Join("later/rule-history.json");  // the folder does not exist yet
  auto counters = std::make_shared<stats::Counters>();
  auto history = rig.Make(counters);
  counters->RuleAttempt("user_proxy", "a.com");
  rig.clock.Advance(300s);
  EXPECT_FALSE(history->flush());
  EXPECT_FALSE(history->snapshot());

  ASSERT_EQ(::mkdir(rig.dir.Join("later").c_str(), 0755), 0);
  // The failed flush left the first attempt and its 300 seconds pending. This attempt and the next
  // 300 seconds join them, so the flush below adds 2 attempts and 600 seconds.
  counters->RuleAttempt("user_proxy", "a.com");
  rig.clock.Advance(300s);
  ASSERT_TRUE(history->flush());
  const ruleHistory file = rig.File();
  EXPECT_EQ(file.Entries, (std::vector{Outcome("user_proxy", "a.com", 2, 0)}));
  EXPECT_EQ(file.Decisions, 2);
  EXPECT_EQ(file.UptimeSeconds, 600) << "both intervals, each once";
}

TEST(RuleHistoryAccumulator, UnreadableFileRestartsAndShowsWhyOnce) {
  HistoryRig rig;
  // This file can be read, but its schema is not understood. That makes the history restart
  // instead of failing the flush, and the 99 decisions must not turn up in the new file.
  ASSERT_TRUE(base::WriteFileAtomic(rig.path, R"({"schema_version":2,"decisions":99})"));
  auto counters = std::make_shared<stats::Counters>();
  auto history = rig.Make(counters);
  base::LogCapture log;
  ASSERT_TRUE(history->flush());
  const std::string why = "the rule history " + rig.path +
                          " has schema 2 and this version only understands 1 — it is treated "
                          "as empty and accumulation restarts";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "the rule history could not be read; it is treated as empty "
                                "and accumulation restarts: " + why}));
  EXPECT_EQ(history->snapshot()->SkipReason, why);
  EXPECT_EQ(rig.File().Decisions, 0) << "the old totals are not carried over";

  // This flush reads the file that the one before it wrote, so there is no longer a reason to
  // show.
  ASSERT_TRUE(history->flush());
  EXPECT_EQ(history->snapshot()->SkipReason, "");
}

TEST(RuleHistoryAccumulator, AFileThatCannotBeReadNowIsKeptAndReadAgain) {
  // The starting totals for the end of each case: 5 attempts, 900 seconds and 40 decisions.
  const std::string counts =
      R"({"schema_version":1,"entries":[{"source":"user_proxy","rule":"a.com","attempts":5,"failures":0}],)"
      R"("uptime_seconds":900,"decisions":40,"updated_at":"0001-01-01T00:00:00Z"})";
  // In both cases the read itself fails. The first file holds good content followed by as many
  // spaces as the cap allows bytes, so it is too long by the length of `counts`. The second is a
  // link to the process's own memory on Linux, which can be opened, but a read at offset zero,
  // where nothing is mapped, gives an I/O error.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make_unreadable;
    std::string error;  // after "reading the rule history <path>: "
  } cases[] = {
      {"over the size cap",
       [&](const std::string& path) {
         ASSERT_TRUE(base::WriteFileAtomic(path, counts + std::string(kMaxRuleHistoryBytes, ' ')));
       },
       "file too large"},
      {"an I/O error",
       [](const std::string& path) { ASSERT_EQ(::symlink("/proc/self/mem", path.c_str()), 0); },
       "input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryRig rig;
    c.make_unreadable(rig.path);
    auto counters = std::make_shared<stats::Counters>();
    auto history = rig.Make(counters);
    counters->RuleAttempt("user_proxy", "a.com");
    rig.clock.Advance(300s);
    // lstat looks at the link and not at what it points to, so the second case compares the
    // symlink itself. A file put in its place would show as another inode or size.
    struct stat before {};
    ASSERT_EQ(::lstat(rig.path.c_str(), &before), 0);

    auto failed = history->flush();
    ASSERT_FALSE(failed) << "the counts in the file must not be written over";
    // The message has to name the file as well as the cause, so the path and the reason are
    // checked separately.
    EXPECT_TRUE(failed.error().message().starts_with("reading the rule history " + rig.path + ": "))
        << failed.error().message();
    EXPECT_NE(failed.error().message().find(c.error), std::string::npos) << failed.error().message();
    struct stat after {};
    ASSERT_EQ(::lstat(rig.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file is still the one that was there";
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(history->snapshot());

    // Readable again: the next flush adds both intervals to what the file held.
    ASSERT_EQ(::unlink(rig.path.c_str()), 0);
    ASSERT_TRUE(base::WriteFileAtomic(rig.path, counts));
    counters->RuleAttempt("user_proxy", "a.com");
    rig.clock.Advance(300s);
    ASSERT_TRUE(history->flush());
    const ruleHistory file = rig.File();
    // The file's 5 attempts plus one from the failed interval and one from the next make 7. In the
    // same way the decisions are 40 + 2 and the uptime is 900 + 300 + 300.
    EXPECT_EQ(file.Entries, (std::vector{Outcome("user_proxy", "a.com", 7, 0)}));
    EXPECT_EQ(file.Decisions, 42);
    EXPECT_EQ(file.UptimeSeconds, 1500);
  }
}

TEST(RuleHistoryAccumulator, DropsRulesTheUserNoLongerHas) {
  HistoryRig rig;
  auto counters = std::make_shared<stats::Counters>();
  counters->RuleAttempt("user_proxy", "a.com");
  counters->RuleAttempt("user_direct", "b.com");
  counters->RuleAttempt("default", "");
  auto history = rig.Make(counters);
  ASSERT_TRUE(history->flush());
  // The leading space must not matter: a.com is expected to stay. The default entry stays too,
  // although its empty rule is not in the set.
  rig.rules = {" a.com"};  // b.com was removed from the configuration
  // Nothing was counted since the last flush, so b.com has to be dropped from what the file
  // already held, not only from new growth.
  ASSERT_TRUE(history->flush());
  EXPECT_EQ(rig.File().Entries, (std::vector{Outcome("default", "", 1, 0),
                                             Outcome("user_proxy", "a.com", 1, 0)}));
}

TEST(RuleHistoryAccumulator, RunsOfSeveralCoresAddUpTimeAndListEachVersionOnce) {
  HistoryRig rig;
  // Each pass is a new Core with its own counters and accumulator; only the file carries over.
  // Three passes of 10 minutes give 1800 seconds and 3 attempts, and the version that ran twice is
  // listed once.
  for (const std::string version : {"v0.5.21", "v0.4.9", "v0.5.21"}) {
    auto counters = std::make_shared<stats::Counters>();
    counters->RuleAttempt("user_proxy", "a.com");
    auto history = rig.Make(counters, version);
    rig.clock.Advance(10min);
    ASSERT_TRUE(history->flush());
  }
  const ruleHistory file = rig.File();
  EXPECT_EQ(file.UptimeSeconds, 1800);
  EXPECT_EQ(file.Versions, (std::vector<std::string>{"v0.4.9", "v0.5.21"}));
  EXPECT_EQ(file.Entries, (std::vector{Outcome("user_proxy", "a.com", 3, 0)}));
}

TEST(RuleHistoryAccumulator, WallClockSetBackAddsNoNegativeTime) {
  HistoryRig rig;
  auto counters = std::make_shared<stats::Counters>();
  auto history = rig.Make(counters);
  rig.clock.Advance(600s);
  ASSERT_TRUE(history->flush());
  // The next flush sees a time 3600 seconds before the last one. That difference counts as zero,
  // so the 600 seconds stay as they are.
  rig.clock.Set(rig.clock.Now() - 1h);
  ASSERT_TRUE(history->flush());
  EXPECT_EQ(rig.File().UptimeSeconds, 600);
}

}  // namespace
}  // namespace trelm::supervisor
