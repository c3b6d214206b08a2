/*
 * Drives the readiness repair with a manual clock, so that a 30 s tick takes no real time. The
 * fake reinstall raises the shared flag and fulfils a promise, which tells the test thread that
 * the tick was handled. The second test covers the two conditions under which no ledger step may
 * appear.
 */
#include "supervisor/run/routes_ready_phase.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;

// A flag that went down is put back by the watch on its next tick, and the stop step returns
// only once the watch has ended.
TEST(RoutesReadyRepair, ReinstallsOnTheTickAndStopsWithItsStep) {
  base::LogCapture log;
  base::ManualClock clock;
  auto ctx = base::WithClock(base::Context::Background(), clock);
  auto routes = std::make_shared<routeReadiness>();
  std::atomic<int> reinstalls{0};
  std::promise<void> reinstalled;
  // Raising the flag is what keeps later ticks from reinstalling again. The promise is set on the
  // first call only, because a second set_value would throw.
  const routesReinstall reinstall = [&](const base::Context&, std::function<bool()> ready) {
    EXPECT_FALSE(ready());
    routes->set(true);
    if (++reinstalls == 1) reinstalled.set_value();
    return base::Status(base::Ok());
  };
  teardownLedger ledger;
  workerRegistry workers;
  startRunRoutesReadyRepair(ctx, Options{}, reinstall, routes, ledger, workers);
  ASSERT_EQ(ledger.stepNames(), std::vector<std::string>{"stop routes-ready repair"});

  // The watch must be waiting on the clock before time moves; an earlier Advance could pass before
  // its timer exists.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(30s);
  ASSERT_EQ(reinstalled.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(routes->ready());
  ledger.unwind();
  // Read after the unwind, when the watch has ended and the count can no longer change.
  EXPECT_EQ(reinstalls.load(), 1);
  EXPECT_TRUE(workers.stopped().empty());
}

TEST(RoutesReadyRepair, NothingStartsWithoutAReinstallOrWithNoHijack) {
  auto routes = std::make_shared<routeReadiness>();
  teardownLedger ledger;
  workerRegistry workers;
  // The nullptr becomes an empty routesReinstall.
  startRunRoutesReadyRepair(base::Context::Background(), Options{}, nullptr, routes, ledger,
                            workers);
  startRunRoutesReadyRepair(
      base::Context::Background(), Options{.NoHijack = true},
      [](const base::Context&, std::function<bool()>) { return base::Status(base::Ok()); }, routes,
      ledger, workers);
  EXPECT_TRUE(ledger.stepNames().empty());
}

}  // namespace
}  // namespace trelm::supervisor::detail
