/*
 * Feeds the delivery monitor running totals of connections, first by hand and then through the
 * periodic sampler on a manual clock, and checks the verdict and the warning that follow. In the
 * table test the samples go straight to observe(), and the flag on a sample marks the end of a
 * window. In the sampler test the counters feed the monitor through a job, and time moves only
 * when the test advances the clock.
 */
#include "supervisor/rules/delivery_monitor.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;

// Both counts are totals since the start, not numbers per window; the monitor judges the
// difference between two samples.
struct Sample {
  std::int64_t proxy;
  std::int64_t failed;
  bool window_elapsed;
};

TEST(DeliveryMonitor, JudgesTheLastFullWindowOnly) {
  struct Case {
    std::string name;
    std::vector<Sample> samples;
    stats::DeliveryVerdict want;
    std::string want_detail;  // empty: no warning
  };
  const std::string stalled_19_of_20 =
      "the tunnel's own health check passes, but 19 of the last 20 connections through it "
      "failed — the tunnel most likely cannot carry data";
  // From {500, 400} to {520, 419} is 20 attempts with 19 failures, so the window stalls although
  // the totals alone fail only about 81 percent. In the row that goes on to {60, 19}, the second
  // window adds 40 attempts and no failure, and the verdict turns back to flowing.
  const std::vector<Case> cases = {
      {"nothing before the first window has passed", {{0, 0, false}}, stats::DeliveryUnknown, ""},
      {"19 attempts all failed are too few", {{0, 0, false}, {19, 19, true}},
       stats::DeliveryUnknown, ""},
      {"19 failures of 20 attempts is not delivering", {{0, 0, false}, {20, 19, true}},
       stats::DeliveryStalled, stalled_19_of_20},
      {"94 failures of 100 still delivers", {{0, 0, false}, {100, 94, true}},
       stats::DeliveryFlowing, ""},
      {"the window starts at the first sample, not at zero", {{500, 400, false}, {520, 419, true}},
       stats::DeliveryStalled, stalled_19_of_20},
      {"samples without the window flag move nothing", {{0, 0, false}, {10, 10, false}, {20, 19, true}},
       stats::DeliveryStalled, stalled_19_of_20},
      {"each window starts where the last ended",
       {{0, 0, false}, {20, 19, true}, {60, 19, true}}, stats::DeliveryFlowing, ""},
      {"a failure counter that went back is no evidence", {{100, 50, false}, {130, 40, true}},
       stats::DeliveryUnknown, ""},
      {"more failures than attempts is no evidence", {{0, 0, false}, {20, 25, true}},
       stats::DeliveryUnknown, ""},
  };
  for (const Case& c : cases) {
    deliveryMonitor monitor;
    for (const Sample& s : c.samples) monitor.observe(s.proxy, s.failed, s.window_elapsed);
    EXPECT_EQ(monitor.verdict(), c.want) << c.name;
    const auto warning = monitor.warning();
    // No warning compares as empty text, so one check serves the rows with and without a warning.
    EXPECT_EQ(warning ? warning->Detail : "", c.want_detail) << c.name;
    if (warning) {
      EXPECT_EQ(warning->Name, "tunnel_not_delivering") << c.name;
    }
  }
}

TEST(DeliverySampler, JudgesOneWindowPerMinuteOfTheContextClock) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  auto counters = std::make_shared<stats::Counters>();
  auto monitor = std::make_shared<deliveryMonitor>();
  detail::periodicJobs jobs;
  const detail::periodicJob sampler = startDeliverySampler(ctx, jobs, counters, monitor);
  for (int i = 0; i < 20; ++i) counters->Proxy();
  for (int i = 0; i < 19; ++i) counters->ProxyFailed();
  clock.Advance(59s);
  EXPECT_FALSE(monitor->warning()) << "no warning inside the first minute";
  clock.Advance(1s);
  EXPECT_EQ(monitor->verdict(), stats::DeliveryStalled);
  // Twenty attempts without a failure would turn the verdict to flowing if one more window were
  // judged, so a verdict that stays stalled shows that no sample was taken after cancel().
  for (int i = 0; i < 20; ++i) counters->Proxy();
  cancel();
  clock.Advance(1min);
  EXPECT_EQ(monitor->verdict(), stats::DeliveryStalled) << "no window after the context ended";
  EXPECT_TRUE(sampler.ended());

  const std::size_t pending = clock.Pending();
  EXPECT_TRUE(startDeliverySampler(ctx, jobs, nullptr, monitor).ended()) << "without counters";
  // This context is still live, so the job can only have ended because there is no monitor.
  EXPECT_TRUE(startDeliverySampler(base::Context::Background(clock), jobs, counters, nullptr)
                  .ended())
      << "without a monitor";
  EXPECT_EQ(clock.Pending(), pending);
}

}  // namespace
}  // namespace trelm::supervisor
