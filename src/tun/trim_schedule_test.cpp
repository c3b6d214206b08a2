/*
 * Runs a TrimSchedule through tables of ticks, checking after each Due call both its answer and
 * whether memory is still owed. Each case gets a fresh schedule, and its ticks build on one
 * another, so their order matters.
 */
#include "tun/trim_schedule.h"

#include <gtest/gtest.h>

namespace trelm::tun {
namespace {

using namespace std::chrono_literals;

struct Tick {
  std::chrono::milliseconds at;
  bool ended;
  bool opened;
  bool due;
  // Still to hand back after the tick: the engine's timer must keep running.
  bool owed;
};

TEST(TrimScheduleTest, WaitsForNewFlowsToPauseAtMostTheLongestDeferral) {
  const struct {
    const char* name;
    std::vector<Tick> ticks;
  } cases[] = {
      {"nothing ended: nothing to hand back", {{1000ms, false, false, false, false}}},
      {"ended and quiet: at once",
       {{1000ms, true, false, true, false}, {1250ms, false, false, false, false}}},
      {"at most once per interval",
       {{1000ms, true, false, true, false},
        {1250ms, true, false, false, true},
        {2000ms, false, false, true, false}}},
      {"new flows keep coming: deferred until they pause",
       {{1000ms, true, true, false, true},
        {1250ms, true, true, false, true},
        {1500ms, false, true, false, true},
        {1750ms, false, false, true, false}}},
      {"a steady stream: after the longest deferral",
       {{1000ms, true, true, false, true},
        {5000ms, true, true, false, true},
        {10750ms, true, true, false, true},
        {11000ms, true, true, true, false},
        {11250ms, true, true, false, true}}},
  };
  for (const auto& c : cases) {
    // Both limits are inclusive: in the steady stream the debt dates from 1000 ms, so 10750 ms
    // (9750 ms later) still defers and 11000 ms, exactly 10 s later, is due.
    TrimSchedule schedule(1s, 10s);
    // The schedule's last hand-back also starts at the clock's epoch, so a first tick before 1000
    // ms could not be due.
    const TrimSchedule::Clock::time_point start{};
    for (const Tick& tick : c.ticks) {
      EXPECT_EQ(schedule.Due(start + tick.at, tick.ended, tick.opened), tick.due)
          << c.name << " at " << tick.at.count() << " ms";
      EXPECT_EQ(schedule.Owed(), tick.owed) << c.name << " after " << tick.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace trelm::tun
