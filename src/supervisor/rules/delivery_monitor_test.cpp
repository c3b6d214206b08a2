#include "supervisor/rules/delivery_monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/thread.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(warning ? warning->Detail : "", c.want_detail) << c.name;
    if (warning) {
      EXPECT_EQ(warning->Name, "tunnel_not_delivering") << c.name;
    }
  }
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(DeliverySampler, JudgesOneWindowPerMinuteOfTheContextClock) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  stats::Counters counters;
  deliveryMonitor monitor;
  base::Thread sampler([&, ctx = ctx] { sampleDelivery(ctx, &counters, &monitor); });
  ASSERT_TRUE(clock.WaitForPending(1)) << "the window has started";
  for (int i = 0; i < 20; ++i) counters.Proxy();
  for (int i = 0; i < 19; ++i) counters.ProxyFailed();
  clock.Advance(59s);
  EXPECT_FALSE(monitor.warning()) << "no warning inside the first minute";
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return monitor.verdict() == stats::DeliveryStalled; }));
  cancel();
  sampler.Join();

  sampleDelivery(ctx, nullptr, &monitor);  // returns at once without counters
  sampleDelivery(base::Context::Background(clock), &counters, nullptr);
}

}  // namespace
}  // namespace trelm::supervisor
