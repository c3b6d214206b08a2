/*
 * Runs small teardown ledgers and checks the order of the steps, their outcomes, the log lines and
 * the budget sums. Each step runs on a thread of its own while unwind waits for it up to its
 * budget, so the tests pass data out of steps through a mutex or an atomic. Steps that must
 * overrun block on a latch, which the test opens only after unwind has returned.
 */
#include "supervisor/lifecycle/ledger.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

std::vector<std::string> Names(const std::vector<teardownOutcome>& outcomes) {
  std::vector<std::string> names;
  for (const auto& outcome : outcomes) names.push_back(outcome.Name);
  return names;
}

TEST(TeardownLedger, RunsLastRegisteredFirstAndOnlyOnce) {
  teardownLedger ledger;
  std::vector<std::string> ran;
  // Each step appends from its own thread, so the list is written by three different threads in
  // turn.
  std::mutex mu;
  for (const char* name : {"A", "B", "C"}) {
    // name is copied because the steps run after the loop, when its variable no longer exists.
    ledger.push(name, [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    });
  }
  // Dropped when it is registered, so it shows up neither in the names nor in the outcomes.
  ledger.push("missing", nullptr);
  EXPECT_THAT(ledger.stepNames(), ElementsAre("A", "B", "C"));
  EXPECT_THAT(Names(ledger.unwind()), ElementsAre("C", "B", "A"));
  EXPECT_THAT(ran, ElementsAre("C", "B", "A"));
  EXPECT_TRUE(ledger.unwind().empty());
  EXPECT_EQ(ran.size(), 3u);
}

TEST(TeardownLedger, StuckAndCrashingStepsNeverStopTheRestore) {
  base::LogCapture log;
  // Budgets far apart, so a loaded machine cannot blur which one ended a step.
  teardownLedger ledger(1s);
  std::atomic<bool> first_ran{false};
  std::latch release(1);
  ledger.push("first", [&] { first_ran = true; });
  ledger.push("throws", [] { throw std::runtime_error("boom"); });
  ledger.pushBounded("stuck", 100ms, [&] { release.wait(); });
  ledger.push("default budget", [&] { release.wait(); });
  const auto outcomes = ledger.unwind();
  // Both overrunning steps were abandoned while still waiting here; this lets their threads go on.
  release.count_down();

  ASSERT_THAT(Names(outcomes), ElementsAre("default budget", "stuck", "throws", "first"));
  EXPECT_TRUE(outcomes[0].TimedOut);
  EXPECT_GE(outcomes[0].Elapsed, 1s);
  EXPECT_LT(outcomes[0].Elapsed, 5s);
  EXPECT_TRUE(outcomes[1].TimedOut);
  EXPECT_GE(outcomes[1].Elapsed, 100ms);
  EXPECT_LT(outcomes[1].Elapsed, 1s) << "its own budget, not the default";
  EXPECT_TRUE(outcomes[1].Panic.empty());
  EXPECT_FALSE(outcomes[2].TimedOut);
  // The text is the exception's what(), a newline and then the stack, so the prefix is fixed and
  // only the rest varies.
  EXPECT_THAT(outcomes[2].Panic, StartsWith("boom\n"));
  EXPECT_GT(outcomes[2].Panic.size(), std::string("boom\n").size()) << "a stack follows";
  EXPECT_FALSE(outcomes[3].TimedOut);
  EXPECT_TRUE(outcomes[3].Panic.empty());
  EXPECT_TRUE(first_ran);

  const auto messages = log.Messages();
  // Two overruns and one crash are logged, in the order the steps ran; "first" ended normally and
  // logs nothing.
  ASSERT_EQ(messages.size(), 3u);
  // The time in the line is the one measured, so a loaded machine may print a little more.
  EXPECT_THAT(messages[0], MatchesRegex("the teardown step \"default budget\" did not return "
                                        "within its budget \\([0-9.]+s\\); it is skipped "
                                        "and the restore continues — that step may not have "
                                        "finished"));
  EXPECT_THAT(messages[1], MatchesRegex("the teardown step \"stuck\" did not return within its "
                                        "budget \\([0-9]+ms\\).*"));
  EXPECT_THAT(messages[2], StartsWith("the teardown step \"throws\" panicked; it was contained "
                                      "and the restore continues: boom\n"));
}

TEST(TeardownLedger, StepsRegisteredDuringTheUnwindNeverRun) {
  teardownLedger ledger;
  std::atomic<bool> late_ran{false};
  // Registering from inside a step works because unwind copies the steps and releases the mutex
  // before it runs any. If it held the mutex, this push would block until the step's budget ran
  // out. The late step joins the ledger's list but not the copy being run.
  ledger.push("registers", [&] { ledger.push("late", [&] { late_ran = true; }); });
  EXPECT_THAT(Names(ledger.unwind()), ElementsAre("registers"));
  // Still accepted without an error, but the next unwind returns at once because the ledger is
  // already marked as unwound.
  ledger.push("after", [&] { late_ran = true; });
  EXPECT_TRUE(ledger.unwind().empty());
  EXPECT_FALSE(late_ran);
}

TEST(TeardownLedger, BudgetThroughSumsTheStepsThatRunBeforeAndWithIt) {
  teardownLedger ledger;
  ledger.push("stop transport", [] {});
  ledger.push("restore default route", [] {});
  ledger.pushBounded("flush trelm pf anchor", 500ms, [] {});
  ledger.push("stop routes-ready repair", [] {});
  // The unwind goes from last to first, so the repair stop (3 s) and the flush (500 ms) come
  // before the route restore (3 s): 6.5 s until it is surely over.
  EXPECT_EQ(ledger.budgetThrough("restore default route"), 3s + 500ms + 3s);
  // The first registered step runs last, so its figure covers the whole unwind: 9.5 s.
  EXPECT_EQ(ledger.budgetThrough("stop transport"), 3s + 3s + 500ms + 3s);
  EXPECT_EQ(ledger.budgetThrough("nosuch"), 0s);
}

}  // namespace
}  // namespace trelm::supervisor::detail
