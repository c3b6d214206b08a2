/*
 * Checks how the tally moves from hour to hour and what it refuses at its limits. The first test
 * feeds observations and reads in a fixed order, since each step depends on the hour left open by
 * the one before.
 */
#include "appattr/fanout.h"

#include <gtest/gtest.h>

namespace trelm::appattr {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kNine = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 9h;

TEST(FanoutTally, HoursRollAndFreeze) {
  FanoutTally tally;
  tally.Observe(kNine + 50min, "A", "A", false, "x.test");
  tally.Observe(kNine + 50min, "A", "A", false, "x.test");
  // Opens 10:00 and freezes A. B stays background although its next observation says false.
  tally.Observe(kNine + 61min, "B", "B", true, "y.test");
  tally.Observe(kNine + 59min, "B", "B", false, "z.test");  // late: counts in 10:00
  const std::int64_t nine = FanoutHour(kNine);
  EXPECT_EQ(tally.Counts(kNine + 65min),
            (std::vector<FanoutCount>{{"A", "A", false, nine, 1}, {"B", "B", true, nine + 3600, 2}}));
  // Hours without observations keep the last frozen hour.
  EXPECT_EQ(tally.Counts(kNine + 4h),
            (std::vector<FanoutCount>{{"B", "B", true, nine + 3600, 2}}));
  // The read at 13:00 left an empty hour open, so this roll has nothing to freeze and B's row
  // survives.
  EXPECT_EQ(tally.Counts(kNine + 5h),
            (std::vector<FanoutCount>{{"B", "B", true, nine + 3600, 2}}));
}

TEST(FanoutTally, Limits) {
  FanoutTally tally;
  // The inclusive bound tries 1025 applications, so the last is refused.
  for (std::size_t i = 0; i <= FanoutTallyMaxApps; ++i) {
    tally.Observe(kNine, "app" + std::to_string(i), "n", false, "d");
  }
  // app0 already holds "d", so d0 to d4998 fill it up to 5000 and the last two are dropped.
  for (std::size_t i = 0; i <= FanoutTallyMaxPerApp; ++i) {
    tally.Observe(kNine, "app0", "n", false, "d" + std::to_string(i));
  }
  tally.Observe(kNine, "", "n", false, "d");
  tally.Observe(kNine, "app1", "n", false, "");
  const auto counts = tally.Counts(kNine);
  ASSERT_EQ(counts.size(), FanoutTallyMaxApps);
  // The map is ordered by key, which puts app0 first.
  EXPECT_EQ(counts[0].DistinctCount, static_cast<std::int64_t>(FanoutTallyMaxPerApp));
  EXPECT_EQ(FanoutHour(std::chrono::sys_seconds{-1s}), -3600);
}

}  // namespace
}  // namespace trelm::appattr
