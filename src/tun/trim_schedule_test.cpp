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
};

TEST(TrimScheduleTest, WaitsForNewFlowsToPauseAtMostTheLongestDeferral) {
  const struct {
    const char* name;
    std::vector<Tick> ticks;
  } cases[] = {
      {"nothing ended: nothing to hand back", {{1000ms, false, false, false}}},
      {"ended and quiet: at once", {{1000ms, true, false, true}, {1250ms, false, false, false}}},
      {"at most once per interval",
       {{1000ms, true, false, true}, {1250ms, true, false, false}, {2000ms, false, false, true}}},
      {"new flows keep coming: deferred until they pause",
       {{1000ms, true, true, false},
        {1250ms, true, true, false},
        {1500ms, false, true, false},
        {1750ms, false, false, true}}},
      {"a steady stream: after the longest deferral",
       {{1000ms, true, true, false},
        {5000ms, true, true, false},
        {10750ms, true, true, false},
        {11000ms, true, true, true},
        {11250ms, true, true, false}}},
  };
  for (const auto& c : cases) {
    TrimSchedule schedule(1s, 10s);
    const TrimSchedule::Clock::time_point start{};
    for (const Tick& tick : c.ticks) {
      EXPECT_EQ(schedule.Due(start + tick.at, tick.ended, tick.opened), tick.due)
          << c.name << " at " << tick.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace trelm::tun
