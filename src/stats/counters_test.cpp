/*
 * Checks the counters first step by step on one thread and then under load from several. The
 * single-thread tests compare whole snapshots or rule lists, so a change in the wrong place fails
 * as well as a missing one. The rule tests cover counting, order and the limit on tracked keys,
 * and the wake test its single run. The last test lets a reader take snapshots while eight writers
 * count, then compares the final totals with exact sums.
 */
#include "stats/counters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace trelm::stats {
namespace {

TEST(CountersTest, EachPlainStepMovesOnlyItsOwnField) {
  struct Case {
    const char* name;
    std::function<void(Counters&)> step;
    // The one field the step may move. The expected snapshot keeps its defaults elsewhere, so a
    // step that also changed another field would fail.
    std::int64_t Snapshot::*field;
    std::int64_t want;
  };
  // Active is a signed count with no floor, so a close without an open gives -1.
  const Case cases[] = {
      {"ConnOpen", [](Counters& c) { c.ConnOpen(); }, &Snapshot::Active, 1},
      {"ConnClose", [](Counters& c) { c.ConnClose(); }, &Snapshot::Active, -1},
      {"Proxy", [](Counters& c) { c.Proxy(); }, &Snapshot::Proxy, 1},
      {"Direct", [](Counters& c) { c.Direct(); }, &Snapshot::Direct, 1},
      {"Blocked", [](Counters& c) { c.Blocked(); }, &Snapshot::Blocked, 1},
      {"UDPBlocked", [](Counters& c) { c.UDPBlocked(); }, &Snapshot::UDPBlocked, 1},
      {"DirectFailed", [](Counters& c) { c.DirectFailed(); }, &Snapshot::DirectFailed, 1},
      {"ProxyFailed", [](Counters& c) { c.ProxyFailed(); }, &Snapshot::ProxyFailed, 1},
      {"AddUp", [](Counters& c) { c.AddUp(1500); }, &Snapshot::BytesUp, 1500},
      {"AddDown", [](Counters& c) { c.AddDown(40000); }, &Snapshot::BytesDown, 40000},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Counters counters;
    test.step(counters);
    Snapshot want;
    want.*test.field = test.want;
    EXPECT_EQ(counters.Snapshot(), want);
    // Decisions come only from RuleAttempt, so Proxy, Direct and Blocked leave the number at 0.
    EXPECT_EQ(counters.Decisions(), 0);
  }
}

TEST(CountersTest, RuleOutcomesCountAttemptsFailuresAndKinds) {
  Counters counters;
  counters.RuleAttempt("user_proxy", "example.com");
  counters.RuleAttempt("user_proxy", "example.com");
  counters.RuleFailure("user_proxy", "example.com", "timeout");
  counters.RuleFailure("user_proxy", "example.com", "timeout");
  counters.RuleFailure("user_proxy", "example.com", "refused");
  // An empty kind raises Failures but adds nothing to FailureKinds: four failures here, three of
  // them counted by kind.
  counters.RuleFailure("user_proxy", "example.com", "");
  // An empty rule is a key like any other; only an empty source is ignored.
  counters.RuleAttempt("server", "");
  counters.RuleFailure("server", "", "");
  counters.RuleFailure("china_domain", "cn", "reset");  // a failure without an attempt
  counters.RuleAttempt("", "x");
  counters.RuleFailure("", "x", "timeout");

  // Two attempts for user_proxy and one for server make 3. Failures and the calls with an empty
  // source add nothing.
  EXPECT_EQ(counters.Decisions(), 3);
  EXPECT_FALSE(counters.RuleTrackingOverflowed());
  EXPECT_EQ(counters.Snapshot().Rules,
            (std::vector<RuleOutcome>{
                {.Source = "china_domain", .Rule = "cn", .Attempts = 0, .Failures = 1,
                 .FailureKinds = {{"reset", 1}}},
                {.Source = "server", .Rule = "", .Attempts = 1, .Failures = 1},
                {.Source = "user_proxy", .Rule = "example.com", .Attempts = 2, .Failures = 4,
                 .FailureKinds = {{"refused", 1}, {"timeout", 2}}},
            }));
}

// Byte order puts "B" (0x42) before "a" (0x61), an empty rule before the others of its source, and
// "z" before the longer "za".
TEST(CountersTest, RulesSortBySourceThenRuleByteWise) {
  Counters counters;
  for (const auto& [source, rule] : std::vector<std::pair<std::string, std::string>>{
           {"b", "y"}, {"a", "z"}, {"b", ""}, {"B", "q"}, {"b", "Y"}, {"a", "za"}}) {
    counters.RuleAttempt(source, rule);
  }
  std::vector<std::pair<std::string, std::string>> keys;
  for (const RuleOutcome& outcome : counters.Snapshot().Rules) keys.emplace_back(outcome.Source, outcome.Rule);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{
                      {"B", "q"}, {"a", "z"}, {"a", "za"}, {"b", ""}, {"b", "Y"}, {"b", "y"}}));
}

TEST(CountersTest, NewKeysBeyondTheLimitAreDroppedButCounted) {
  Counters counters;
  EXPECT_EQ(counters.TrackedRuleLimit(), 256);
  // Fills the map exactly: 256 distinct keys fit, and the overflow flag must still be off.
  for (int i = 0; i < kMaxTrackedRules; ++i) counters.RuleAttempt("user_proxy", "rule" + std::to_string(i));
  EXPECT_FALSE(counters.RuleTrackingOverflowed());

  // The first two calls bring new keys and are dropped. The next two hit a key tracked since the
  // fill, so they must still count.
  counters.RuleAttempt("user_proxy", "one too many");
  counters.RuleFailure("user_direct", "another", "timeout");
  counters.RuleAttempt("user_proxy", "rule7");
  counters.RuleFailure("user_proxy", "rule7", "timeout");

  EXPECT_TRUE(counters.RuleTrackingOverflowed());
  // 256 from the fill, plus "one too many" and the second attempt for rule7, make 258. The dropped
  // failure is not a decision.
  EXPECT_EQ(counters.Decisions(), kMaxTrackedRules + 2);
  const Snapshot snapshot = counters.Snapshot();
  ASSERT_EQ(snapshot.Rules.size(), 256u);
  for (const RuleOutcome& outcome : snapshot.Rules) {
    EXPECT_NE(outcome.Rule, "one too many");
    EXPECT_NE(outcome.Source, "user_direct");
    if (outcome.Rule == "rule7") {
      EXPECT_EQ(outcome.Attempts, 2);
      EXPECT_EQ(outcome.Failures, 1);
    }
  }
}

// Writers on many threads while a reader snapshots: each field only grows between
// snapshots (apart from active relays), and once the writers are done every update is
// there.
TEST(CountersTest, AWakeRunsOnceOnTheNextBytesEitherWay) {
  // Runs the same steps for both directions, as AddUp and AddDown each have to check for a waiting
  // wake.
  for (const bool up : {true, false}) {
    Counters c;
    int woken = 0, replaced = 0;
    c.ConnOpen();
    c.Proxy();
    c.WakeOnBytes([&] { ++replaced; });
    c.WakeOnBytes([&] { ++woken; });
    EXPECT_EQ(woken, 0) << "only bytes wake";
    up ? c.AddUp(10) : c.AddDown(10);
    // The wake was used up by the first addition, so this one must leave woken at 1.
    up ? c.AddUp(10) : c.AddDown(10);
    EXPECT_EQ(woken, 1) << (up ? "up" : "down");
    EXPECT_EQ(replaced, 0) << "a later wake replaces an earlier one";
  }
}

TEST(CountersTest, ConcurrentUpdatesAreAllCountedAndSnapshotsOnlyGrow) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  const std::vector<std::string> rules = {"a.example", "b.example", "c.example", "d.example"};
  Counters counters;
  std::atomic<bool> writing{true};

  // Starts from a default snapshot and compares each new one with the one before. The fields are
  // not loaded together, so it compares no field with another.
  std::thread reader([&] {
    Snapshot previous;
    while (writing.load()) {
      const Snapshot now = counters.Snapshot();
      EXPECT_GE(now.Proxy, previous.Proxy);
      EXPECT_GE(now.ProxyFailed, previous.ProxyFailed);
      EXPECT_GE(now.BytesUp, previous.BytesUp);
      EXPECT_GE(now.BytesDown, previous.BytesDown);
      // Each writer closes its relay before it opens the next, so at most one per thread is open
      // and the count stays within 0 to 8.
      EXPECT_GE(now.Active, 0);
      EXPECT_LE(now.Active, kThreads);
      EXPECT_LE(now.Rules.size(), rules.size());
      for (std::size_t i = 0; i < now.Rules.size() && i < previous.Rules.size(); ++i) {
        // A rule first seen between two snapshots can sort in ahead of others and shift them, so
        // an index is compared only while it names the same rule.
        if (now.Rules[i].Rule != previous.Rules[i].Rule) continue;
        EXPECT_GE(now.Rules[i].Attempts, previous.Rules[i].Attempts);
      }
      previous = now;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Starting at t spreads the threads over the rules, and each thread goes through all four
        // in turn. Threads 0 and 4 use the same rule in the same round, so updates to one entry
        // also compete.
        const std::string& rule = rules[(t + i) % rules.size()];
        counters.Proxy();
        counters.RuleAttempt("user_proxy", rule);
        counters.ConnOpen();
        counters.AddUp(3);
        counters.AddDown(5);
        counters.ConnClose();
        // Every second round fails: 10000 per thread, 80000 in all.
        if (i % 2 == 0) {
          counters.ProxyFailed();
          counters.RuleFailure("user_proxy", rule, "timeout");
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Lowered only after the writers are joined, so the reader goes on taking snapshots for as long
  // as they count.
  writing = false;
  reader.join();

  // 8 threads with 20000 rounds make 160000. The joins come before the final snapshot, so it must
  // hold every update and the sums can be exact.
  constexpr std::int64_t kTotal = std::int64_t{kThreads} * kRounds;
  const Snapshot final = counters.Snapshot();
  EXPECT_EQ(final.Active, 0);
  EXPECT_EQ(final.Proxy, kTotal);
  EXPECT_EQ(final.ProxyFailed, kTotal / 2);
  EXPECT_EQ(final.BytesUp, 3 * kTotal);
  EXPECT_EQ(final.BytesDown, 5 * kTotal);
  EXPECT_EQ(counters.Decisions(), kTotal);
  std::int64_t attempts = 0;
  std::int64_t failures = 0;
  std::int64_t timeouts = 0;
  for (const RuleOutcome& outcome : final.Rules) {
    attempts += outcome.Attempts;
    failures += outcome.Failures;
    // at throws when the kind is missing, so each rule needs a failure. In even rounds the even
    // threads use rules 0 and 2 and the odd threads 1 and 3, which covers all four.
    timeouts += outcome.FailureKinds.at("timeout");
  }
  EXPECT_EQ(final.Rules.size(), rules.size());
  EXPECT_EQ(attempts, kTotal);
  EXPECT_EQ(failures, kTotal / 2);
  EXPECT_EQ(timeouts, kTotal / 2);
}

}  // namespace
}  // namespace trelm::stats
