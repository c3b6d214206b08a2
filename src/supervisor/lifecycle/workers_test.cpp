/*
 * Runs real workers and a periodic job into crashes and checks what is recorded, logged and shown
 * to the user. The crashes happen on other threads, so the tests poll stopped() for a bounded time
 * before they compare. The remaining tests check the warning's exact texts, its place in the list
 * and the loss table without starting a thread.
 */
#include "supervisor/lifecycle/workers.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"

namespace trelm::supervisor::detail {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(WorkerRegistry, ContainsCrashesAndListsOnlyTheCrashedInOrder) {
  base::LogCapture log;
  std::vector<std::string> stopped;
  {
    workerRegistry registry;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    registry.start(ctx, "returns", [](const base::Context&) {});
    registry.start(ctx, "rule-history", [](const base::Context&) {
      throw std::runtime_error("index out of range");
    });
    registry.start(ctx, "waits", [](const base::Context& c) { c.WaitDone(); });
    // Ends the context for "waits", which returns only then; otherwise the registry's destructor
    // at the end of this block would wait for it forever.
    cancel();
    // Waits up to 2000 times 5 ms, about 10 seconds. The second crashing worker starts only after
    // the first is recorded, which fixes the order compared below.
    for (int i = 0; i < 2000 && registry.stopped().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Throws an int, so the containment is also tried with something that is not a std::exception.
    // The context has already ended, but this body does not look at it.
    registry.start(ctx, "custom-loop", [](const base::Context&) { throw 42; });
    for (int i = 0; i < 2000 && registry.stopped().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Copied out because the registry is gone after this block.
    stopped = registry.stopped();
  }
  EXPECT_THAT(stopped, ElementsAre("rule-history", "custom-loop"));
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0],
              HasSubstr("the background worker \"rule-history\" panicked and was contained "
                        "(that worker stops here; the rest of trelm keeps running): index out "
                        "of range\n"));
  EXPECT_THAT(messages[1], HasSubstr("\"custom-loop\" panicked"));
}

TEST(WorkerRegistry, ContainsACrashOfAPeriodicJobAsOfAWorker) {
  base::LogCapture log;
  base::ManualClock clock;
  workerRegistry registry;
  const auto ctx = base::Context::Background(clock);
  registry.every(ctx, "routes-ready-repair", std::chrono::seconds(30),
                 [](const base::Context&) { throw std::runtime_error("bad route table"); });
  // One full period on the manual clock makes the job due. The run itself happens on another
  // thread, so the loop below waits in real time.
  clock.Advance(std::chrono::seconds(30));
  for (int i = 0; i < 2000 && registry.stopped().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(registry.stopped(), ElementsAre("routes-ready-repair"));
  // No separate wait for the log is needed: contain records and logs in one lock hold, so a name
  // seen through stopped() has its message already. ElementsAre also demands that there is exactly
  // one.
  EXPECT_THAT(log.Messages(),
              ElementsAre(HasSubstr("the background worker \"routes-ready-repair\" panicked and "
                                    "was contained (that worker stops here; the rest of trelm "
                                    "keeps running): bad route table\n")));
}

TEST(WorkerRegistry, StoppedWorkersWarning) {
  EXPECT_FALSE(stoppedWorkersWarning({}).has_value());

  const auto one = stoppedWorkersWarning({"rule-history"});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Name, "background_worker_stopped");
  EXPECT_EQ(one->Severity, "warn");
  EXPECT_EQ(one->Detail,
            "a background task stopped after an internal error: rule-history (rule usage is no "
            "longer counted)");
  EXPECT_EQ(one->Hint,
            "turn protection off and on again to restart it (trelm down, then trelm up); the "
            "error and its stack are in the trelm log");
  EXPECT_THAT(one->Workers, ElementsAre("rule-history"));
  EXPECT_TRUE(one->Apps.empty());
  EXPECT_EQ(one->Count, 0);

  // "custom-loop" has no loss text and appears bare, and the order is that of the names passed in,
  // not that of the table.
  const auto two = stoppedWorkersWarning({"custom-loop", "china-list-refresh"});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Detail,
            "a background task stopped after an internal error: custom-loop; china-list-refresh "
            "(the China list is no longer refreshed)");
}

TEST(WorkerRegistry, WarningComesAfterEveryOtherWarning) {
  std::vector<stats::Warning> warnings = {{.Name = "risky_direct_rule"}};
  // With no stopped workers the list must stay as it was.
  withStoppedWorkers(warnings, {});
  EXPECT_EQ(warnings.size(), 1u);
  withStoppedWorkers(warnings, {"mutation-engine"});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings.back().Name, "background_worker_stopped");
  EXPECT_THAT(warnings.back().Detail, HasSubstr("switching servers does not work"));
}

TEST(WorkerRegistry, EveryCoreWorkerHasALossText) {
  // The names are repeated by hand, so a renamed or removed table entry fails here; a new worker
  // is covered only once it is added to this list too.
  for (const char* name :
       {"mutation-engine", "tailscale-bypass", "transport-failover", "direct-egress-repair",
        "rule-history", "server-bypass-refollow", "server-bypass-route-repair",
        "china-list-refresh", "routes-ready-repair", "router-server-list"}) {
    EXPECT_FALSE(workerLoss(name).empty()) << name;
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
