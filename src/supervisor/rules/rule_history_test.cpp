/*
 * Checks the history file's codec, its loading and saving, and the pure steps that compute, merge
 * and prune counts. The codec test compares the exact JSON text and then reads it back; the file
 * tests work in a temporary directory; the delta, merge and prune tests compare whole entries, so
 * a wrong order or a stray failure kind fails them as much as a wrong count.
 */
#include "supervisor/rules/rule_history.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "base/file.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;
using Kinds = std::map<std::string, std::int64_t, std::less<>>;

ruleHistoryEntry Entry(std::string source, std::string rule, std::int64_t attempts,
                       std::int64_t failures, Kinds kinds = {}) {
  return {.Source = std::move(source),
          .Rule = std::move(rule),
          .Attempts = attempts,
          .Failures = failures,
          .FailureKinds = std::move(kinds)};
}

// The quarter second makes the round trip below prove that fractions of a second survive the file.
const base::TimePoint kAt = base::TimePoint{} + 1'765'000'000s + 250ms;

TEST(RuleHistoryFile, EncodesCompactlyWithEmptyKeysLeftOutAndReadsBack) {
  const ruleHistory full{
      .Entries = {Entry("user_proxy", "google.com", 3, 1, {{"timeout", 1}}),
                  Entry("default", "", 2, 0)},
      .UptimeSeconds = 600,
      .Decisions = 5,
      .Versions = {"v0.5.20", "v0.5.21"},
      .TrackingLimit = 256,
      .Overflowed = true,
      .UpdatedAt = kAt,
  };
  // Built with the encoder's own formatter, so the expected text follows that function instead of
  // fixing a format here.
  const std::string at = base::FormatRFC3339NanoLocal(kAt);
  // The second entry shows two more omissions: with an empty pattern and no failures it is written
  // without "rule" and "failure_kinds", while its zero "failures" stays.
  EXPECT_EQ(encodeRuleHistory(full).value(),
            R"({"schema_version":1,"entries":[{"source":"user_proxy","rule":"google.com",)"
            R"("attempts":3,"failures":1,"failure_kinds":{"timeout":1}},{"source":"default",)"
            R"("attempts":2,"failures":0}],"uptime_seconds":600,"decisions":5,)"
            R"("versions":["v0.5.20","v0.5.21"],"tracking_limit":256,"overflowed":true,)"
            R"("updated_at":")" + at + R"("})");
  // Equality covers the keys left out as well: they must come back as the empty values they stood
  // for.
  EXPECT_EQ(decodeRuleHistory(encodeRuleHistory(full).value()).value(), full);

  // Zero uptime, zero decisions and the zero time are still written; only the keys that may be
  // omitted disappear.
  EXPECT_EQ(encodeRuleHistory(ruleHistory{}).value(),
            R"({"schema_version":1,"uptime_seconds":0,"decisions":0,)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(RuleHistoryFile, LoadTellsMissingFromUnreadableFiles) {
  base::TempDir dir;
  const std::string path = dir.Join("rule-history.json");
  EXPECT_EQ(loadRuleHistory(path).value(), ruleHistory{}) << "no file is an empty history";

  struct Case {
    std::string content;
    std::string want_prefix;
  };
  // The cases fail at different stages: JSON syntax, a field's type, the time text, then the
  // schema. The last has no schema key and must be reported as 0, not as the struct's default of
  // 1.
  const std::vector<Case> cases = {
      {"not json", "parsing the rule history " + path + ": "},
      {R"({"schema_version":1,"entries":"x"})", "parsing the rule history " + path + ": "},
      {R"({"schema_version":1,"updated_at":"yesterday"})",
       "parsing the rule history " + path + ": "},
      {R"({"schema_version":2})",
       "the rule history " + path + " has schema 2 and this version only understands 1 — it "
                                    "is treated as empty and accumulation restarts"},
      {R"({"entries":[]})", "the rule history " + path + " has schema 0 and"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content));
    auto loaded = loadRuleHistory(path);
    // Has to stop the test on a successful load, because the next check reads the error.
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_TRUE(loaded.error().message().starts_with(c.want_prefix))
        << c.content << ": " << loaded.error().message();
  }

  // A directory exists but cannot be read as a file, so this takes the read-error branch and not
  // the one for a missing file.
  auto as_dir = loadRuleHistory(dir.path());
  ASSERT_FALSE(as_dir);
  EXPECT_TRUE(as_dir.error().message().starts_with("reading the rule history " + dir.path()))
      << as_dir.error().message();
}

TEST(RuleHistoryFile, SaveWritesSchemaOneWithMode0644) {
  base::TempDir dir;
  const std::string path = dir.Join("rule-history.json");
  // The 7 must not reach the file: loadRuleHistory would refuse it, and the next line expects
  // schema 1 back.
  ASSERT_TRUE(saveRuleHistory(path, ruleHistory{.SchemaVersion = 7, .Decisions = 3}));
  EXPECT_EQ(loadRuleHistory(path).value(), (ruleHistory{.Decisions = 3}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask removes the file-type bits that stat reports along with the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // The parent directory does not exist, and saving is expected to fail rather than create it.
  auto failed = saveRuleHistory(dir.Join("missing/rule-history.json"), ruleHistory{});
  EXPECT_FALSE(failed);
}

TEST(RuleHistoryDeltas, CountOnlyWhatGrewSinceTheLastFlush) {
  struct Case {
    std::string name;
    std::vector<ruleHistoryEntry> previous, current, want;
  };
  // In the grown pair, attempts 5 - 3 give 2, failures 3 - 2 give 1 and timeout 2 - 1 gives 1,
  // while refused stays at 1 and drops out. In the fresh start only the attempts fell, which is
  // enough to take the entry whole.
  const std::vector<Case> cases = {
      {"a new pair counts whole, kinds included",
       {},
       {Entry("user_proxy", "a.com", 3, 2, {{"timeout", 2}})},
       {Entry("user_proxy", "a.com", 3, 2, {{"timeout", 2}})}},
      {"a grown pair counts its differences; unchanged kinds are left out",
       {Entry("user_proxy", "a.com", 3, 2, {{"timeout", 1}, {"refused", 1}})},
       {Entry("user_proxy", "a.com", 5, 3, {{"timeout", 2}, {"refused", 1}})},
       {Entry("user_proxy", "a.com", 2, 1, {{"timeout", 1}})}},
      {"an unchanged pair adds nothing and its kinds are not counted again",
       {Entry("user_direct", "b.com", 4, 1, {{"reset", 1}})},
       {Entry("user_direct", "b.com", 4, 1, {{"reset", 1}})},
       {}},
      {"counts that went down are a fresh start: the current entry whole",
       {Entry("default", "", 9, 4)},
       {Entry("default", "", 2, 5, {{"dns", 1}})},
       {Entry("default", "", 2, 5, {{"dns", 1}})}},
      {"pairs are told apart by source and rule together",
       {Entry("user_proxy", "a.com", 1, 0)},
       {Entry("shared_proxy", "a.com", 1, 0), Entry("user_proxy", "a.com", 1, 0)},
       {Entry("shared_proxy", "a.com", 1, 0)}},
  };
  for (const Case& c : cases) EXPECT_EQ(ruleDeltas(c.previous, c.current), c.want) << c.name;
}

TEST(RuleHistoryMerge, AddsGrowthKeepsFirstSeenOrderAndSortsVersions) {
  // The versions are out of order on purpose: the merge must sort what it was given as well as add
  // to it.
  const ruleHistory previous{
      .Entries = {Entry("user_proxy", "a.com", 10, 1, {{"timeout", 1}}),
                  Entry("default", "", 5, 0)},
      .UptimeSeconds = 100,
      .Decisions = 15,
      .Versions = {"v0.5.21", "v0.4.0"},
      .TrackingLimit = 256,
      .Overflowed = true,
  };
  // The new pair comes before the known one, so the result shows that the order follows the
  // earlier history. The version is already listed and must not appear twice.
  const ruleHistoryGrowth growth{
      .rules = {Entry("user_direct", "b.com", 2, 2, {{"refused", 2}}),
                Entry("user_proxy", "a.com", 1, 1, {{"timeout", 1}, {"reset", 0}})},
      .run_time = 1900ms,
      .decisions = 3,
      .version = "v0.5.21",
      .tracking_limit = 256,
      .overflowed = false,
  };
  const ruleHistory merged = mergeRuleHistory(growth, previous, kAt);
  // Attempts are 10 + 1, failures 1 + 1, timeouts 1 + 1 and decisions 15 + 3; 1900 ms adds one
  // second to the 100. The zero reset count still gets its key, and the overflow mark outlives a
  // growth without one.
  EXPECT_EQ(merged, (ruleHistory{
                        .Entries = {Entry("user_proxy", "a.com", 11, 2,
                                          {{"reset", 0}, {"timeout", 2}}),
                                    Entry("default", "", 5, 0),
                                    Entry("user_direct", "b.com", 2, 2, {{"refused", 2}})},
                        .UptimeSeconds = 101,
                        .Decisions = 18,
                        .Versions = {"v0.4.0", "v0.5.21"},
                        .TrackingLimit = 256,
                        .Overflowed = true,
                        .UpdatedAt = kAt,
                    }));

  const ruleHistory fresh = mergeRuleHistory({.version = ""}, ruleHistory{}, kAt);
  EXPECT_TRUE(fresh.Versions.empty()) << "an empty version is not listed";
  EXPECT_FALSE(fresh.Overflowed);
}

TEST(RuleHistoryPrune, KeepsEveryCurrentRuleComparedAfterTrimming) {
  ruleHistory history{.Entries = {Entry("user_proxy", "kept.com", 1, 0),
                                  Entry("user_direct", " padded.com ", 1, 0),
                                  Entry("shared_proxy", "fleet.com", 1, 0),
                                  Entry("user_egress", "office", 1, 0),
                                  Entry("user_proxy", "removed.com", 1, 0),
                                  Entry("default", "", 1, 0)}};
  // Padding is tried on both sides: " padded.com " has it in the history, " fleet.com" in the
  // current rules.
  dropRemovedRules(history, {"kept.com", "padded.com", " fleet.com", "office"});
  // Entries that stay keep their original text, padding included, and their order; the one without
  // a pattern stays though no rule matches it.
  EXPECT_EQ(history.Entries, (std::vector<ruleHistoryEntry>{
                                 Entry("user_proxy", "kept.com", 1, 0),
                                 Entry("user_direct", " padded.com ", 1, 0),
                                 Entry("shared_proxy", "fleet.com", 1, 0),
                                 Entry("user_egress", "office", 1, 0),
                                 Entry("default", "", 1, 0)}));
}

}  // namespace
}  // namespace trelm::supervisor
