/*
 * Pins the scenario and timing rules, the judgement of a window, its text and JSON forms, and the
 * sampling loop. The judging tests feed hand-made samples straight into assessObserveWindow and
 * compare whole outputs, so a change of wording or row order fails here. The loop tests run
 * without real waiting: a manual clock supplies the ticks and ScriptedReader supplies the answers.
 * Where the loop has to wait for a tick, it runs on a second thread, and the test waits for each
 * read before it moves the clock or cancels.
 */
#include "cli/diagnose/observe_report.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "cli/shared/json_output.h"
#include "cli/shared/version.h"

namespace trelm::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The latency is fixed at 42 because the expected texts contain "42ms". Counters not set here keep
// their defaults, so a delta shows just what a test changed between two samples.
stats::Report sample(std::int64_t proxy, std::int64_t direct, bool healthy = true) {
  stats::Report report;
  report.Proxy = proxy;
  report.Direct = direct;
  report.TunnelHealthy = healthy;
  report.LatencyMS = 42;
  return report;
}

std::string text(const observeReport& report) {
  std::ostringstream out;
  renderObserveText(out, report);
  return out.str();
}

std::string json(const observeReport& report) {
  std::ostringstream out;
  EXPECT_TRUE(writeJSON(out, ToJson(report)));
  return out.str();
}

// " Video " needs both trimming and lower-casing to match, while "voice" is no known scenario and
// falls back to "general".
TEST(ObserveSettingsTest, ScenarioAndTiming) {
  const struct {
    const char* in;
    const char* out;
  } scenarios[] = {{" Video ", "video"}, {"REALTIME", "realtime"}, {"voice", "general"}, {"", "general"}};
  for (const auto& c : scenarios) EXPECT_EQ(normalizeObserveScenario(c.in), c.out) << c.in;

  // The rows cover, in order: both defaults, a one-minute interval cut down to the 30-second
  // window, values used as given, and negative values treated like zero.
  const struct {
    base::Duration window, interval, used_window, period;
  } timings[] = {
      {base::Duration::zero(), base::Duration::zero(), seconds(30), seconds(2)},
      {seconds(30), std::chrono::minutes(1), seconds(30), seconds(30)},
      {seconds(6), seconds(1), seconds(6), seconds(1)},
      {-seconds(1), -seconds(1), seconds(30), seconds(2)},
  };
  for (const auto& c : timings) {
    const observeTiming t = observeTimingFor(c.window, c.interval);
    EXPECT_EQ(t.window, c.used_window);
    EXPECT_EQ(t.period, c.period);
  }
}

// Seconds are cut, not rounded: 6900 ms gives 6. A window of 500 ms has no whole second, so the
// step names 30 instead of 0.
TEST(ObserveSettingsTest, TestStepsNameTheWholeSecondsOrThirty) {
  EXPECT_EQ(observeTestSteps("video", milliseconds(500))[1],
            "Within the next 30 seconds, open the affected app and try to play the problematic video.");
  EXPECT_EQ(observeTestSteps("realtime", milliseconds(6900))[1],
            "Within the next 6 seconds, speak or send realtime media so UDP/QUIC paths are exercised.");
  EXPECT_EQ(observeTestSteps("general", seconds(6)),
            (std::vector<std::string>{
                "Start trelm observe, then reproduce the problem during the observation window.",
                "Keep the affected app active until observe finishes.",
                "Review activity, blocked, udp_blocks, and split_shape checks."}));
}

// Proxy falls from 10 to 1, which would be -9 and is held at 0; the same goes for Direct, Blocked,
// UDPBlocked and BytesUp. BytesDown still grew, so it gives 9500 - 9000 = 500. Active is a level,
// so the end value 7 is taken as it is.
TEST(ObserveWindowTest, ARestartedCoreNeverGivesNegativeDeltas) {
  stats::Report start = sample(10, 8);
  start.Blocked = 3;
  start.UDPBlocked = 4;
  start.BytesUp = 5000;
  start.BytesDown = 9000;
  start.DirectFailed = 2;
  stats::Report end = sample(1, 0);
  end.Active = 7;
  end.BytesDown = 9500;
  end.DirectFailed = 9;
  EXPECT_EQ(snapshotDelta(start, end), (stats::Snapshot{.Active = 7, .BytesDown = 500}));
}

// Both samples carry the same counts, so every delta is zero. A healthy tunnel alone is not
// enough: the activity warning lifts the risk to medium and makes OK false.
TEST(ObserveWindowTest, NoTrafficOnAHealthyTunnelIsMedium) {
  const observeReport report = assessObserveWindow({sample(4, 2), sample(4, 2)}, milliseconds(500), "general");
  EXPECT_FALSE(report.OK);
  EXPECT_EQ(report.DurationMS, 500);
  EXPECT_EQ(report.Samples, 2);
  EXPECT_TRUE(report.Evidence.empty());
  EXPECT_EQ(text(report),
            "trelm observe\n"
            "  Risk    medium\n"
            "[OK] tunnel: healthy latency 42ms\n"
            "[WARN] activity: no new connections or traffic observed\n"
            "[OK] udp_blocks: 0 new UDP blocks\n"
            "[OK] blocked: 0 new blocked connections\n"
            "[INFO] split_shape: no routed proxy/direct decisions observed\n"
            "  Advice  Start the video/app action first, then run trelm observe for 30 seconds "
            "during the failure.\n");
}

// Sizes are in steps of 1024: 1536 bytes print as 1.5 KB and 1048576 as 1.0 MB. The connection
// count is proxy plus direct, here 3 + 0. With nothing direct in the video scenario, split_shape
// stays informational but adds the CDN advice.
TEST(ObserveWindowTest, SplitShapeAndTraffic) {
  stats::Report end = sample(3, 0);
  end.BytesUp = 1536;
  end.BytesDown = 1048576;
  const observeReport all_proxy = assessObserveWindow({sample(0, 0), end}, seconds(30), " Video ");
  EXPECT_TRUE(all_proxy.OK);
  EXPECT_EQ(all_proxy.Scenario, "video");
  EXPECT_EQ(all_proxy.Evidence, (std::vector<std::string>{"delta proxy=3 direct=0 blocked=0 udp_blocked=0"}));
  EXPECT_EQ(text(all_proxy),
            "trelm observe\n"
            "  Risk    low\n"
            "[OK] tunnel: healthy latency 42ms\n"
            "[OK] activity: connections +3, traffic up +1.5 KB down +1.0 MB\n"
            "[OK] udp_blocks: 0 new UDP blocks\n"
            "[OK] blocked: 0 new blocked connections\n"
            "[INFO] split_shape: all observed routed connections went through proxy\n"
            "  Advice  For China app/CDN video, all-proxy traffic often means the CDN may be "
            "exiting overseas; verify whether those domains should be direct in router/client rules.\n");

  // One direct connection beside three proxied ones is enough to turn split_shape to ok and to
  // drop the advice.
  const observeReport mixed = assessObserveWindow({sample(0, 0), sample(3, 1)}, seconds(30), "video");
  EXPECT_EQ(mixed.Checks.back().Status, "ok");
  EXPECT_EQ(mixed.Checks.back().Detail, "proxy 3 direct 1");
  EXPECT_TRUE(mixed.Recommendations.empty());
}

// A single sample serves as both start and end, so the delta is zero, and the 2 blocked
// connections and 5 UDP blocks it carries are not counted as new. The high risk comes from the
// unhealthy tunnel, and the advice follows the order of the check rows.
TEST(ObserveWindowTest, AnUnhealthyTunnelWithBlocksIsHighWithAdviceInRowOrder) {
  stats::Report end = sample(1, 1, false);
  end.Blocked = 2;
  end.UDPBlocked = 5;
  const observeReport report = assessObserveWindow({end}, seconds(30), "realtime");
  EXPECT_EQ(report.Risk, "high");
  EXPECT_EQ(report.Delta, stats::Snapshot{});
  EXPECT_EQ(text(report),
            "trelm observe\n"
            "  Risk    high\n"
            "[FAIL] tunnel: tunnel unhealthy\n"
            "[WARN] activity: no new connections or traffic observed\n"
            "[OK] udp_blocks: 0 new UDP blocks\n"
            "[OK] blocked: 0 new blocked connections\n"
            "[INFO] split_shape: no routed proxy/direct decisions observed\n"
            "  Advice  Inspect trelm logs before changing routing or app rules.\n"
            "  Advice  Start the video/app action first, then run trelm observe for 30 seconds "
            "during the failure.\n");

  // The same end sample after a zero start now counts as new: 5 - 0 UDP blocks and 2 - 0 blocked
  // connections. The indexes rely on the fixed row order of tunnel, activity, udp_blocks, blocked,
  // split_shape.
  const observeReport blocked = assessObserveWindow({sample(0, 0), end}, seconds(30), "realtime");
  EXPECT_EQ(blocked.Checks[2].Detail, "5 UDP packets/connections blocked");
  EXPECT_EQ(blocked.Checks[2].Hint, "trelm realtime status; trelm logs --json");
  EXPECT_EQ(blocked.Checks[3].Detail, "2 new blocked connections");
  EXPECT_EQ(blocked.Recommendations.size(), 3u);
}

// With nothing to compare, a single failed "samples" check takes the place of the usual five rows.
TEST(ObserveWindowTest, NoSamplesAtAll) {
  const observeReport report = assessObserveWindow({}, seconds(30), "general");
  EXPECT_EQ(report.Risk, "high");
  EXPECT_FALSE(report.OK);
  // This has to stop the test on failure, since the next line indexes the first check.
  ASSERT_EQ(report.Checks.size(), 1u);
  EXPECT_EQ(report.Checks[0], (doctor::Check{.Name = "samples", .Status = "fail",
                                             .Detail = "no status samples", .Hint = "trelm up"}));
}

// "voice" comes out as "general" in the error report too. The keys start, end and evidence are
// missing because they have no content, while delta is written with all its zeros. The raw string
// is split around BuildVersion() so that the comparison holds for whatever version is built.
TEST(ObserveErrorReportTest, JSONByteForByte) {
  const observeReport report = observeErrorReport(
      seconds(6), "voice",
      base::Error("could not reach trelm (is it running?): dial unix /var/run/trelm/core.sock: "
                  "no such file or directory"));
  EXPECT_EQ(json(report), R"({
  "ok": false,
  "kind": "observe",
  "version": ")" + BuildVersion() + R"(",
  "secrets_redacted": true,
  "changes_system": false,
  "changes_network": false,
  "requires_root": false,
  "risk": "high",
  "scenario": "general",
  "duration_ms": 6000,
  "samples": 0,
  "delta": {
    "active": 0,
    "proxy": 0,
    "direct": 0,
    "blocked": 0,
    "udp_blocked": 0,
    "direct_failed": 0,
    "proxy_failed": 0,
    "bytes_up": 0,
    "bytes_down": 0
  },
  "checks": [
    {
      "name": "status_socket",
      "status": "fail",
      "detail": "could not reach trelm (is it running?): dial unix /var/run/trelm/core.sock: no such file or directory",
      "hint": "trelm up"
    }
  ],
  "test_steps": [
    "Start trelm observe, then reproduce the problem during the observation window.",
    "Keep the affected app active until observe finishes.",
    "Review activity, blocked, udp_blocks, and split_shape checks."
  ],
  "recommendations": [
    "Start trelm, then reproduce the app issue while trelm observe is running."
  ],
  "error": "could not reach trelm (is it running?): dial unix /var/run/trelm/core.sock: no such file or directory",
  "hint": "trelm up; trelm logs --json"
}
)");
}

// A status reader whose answers the test scripts, and that lets the test wait for each read.
class ScriptedReader {
 public:
  // The script must hold at least one answer for each read the loop makes, because a read takes
  // the front entry without checking that there is one.
  explicit ScriptedReader(std::deque<base::Result<stats::Report>> answers) : answers_(std::move(answers)) {}

  // Counting, notifying and taking the answer happen under one lock. A waiting test can go on only
  // after the lock is released, so by then the answer of that read has left the queue.
  base::Result<stats::Report> operator()(const base::Context&) {
    std::lock_guard lock(mu_);
    ++reads_;
    changed_.notify_all();
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  // Compares with >= so that a read made before the wait started also counts. There is no time
  // limit: if the read never comes, the test hangs.
  void WaitForReads(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return reads_ >= n; });
  }

 private:
  // Guards reads_ and answers_, which the sampling thread changes while the test thread waits on
  // the count.
  std::mutex mu_;
  std::condition_variable changed_;
  int reads_ = 0;
  std::deque<base::Result<stats::Report>> answers_;
};

base::Result<stats::Report> failedRead() { return base::Fail(base::Error("connection refused")); }

// No second thread is needed, since the loop returns on the failed read before it waits for a
// tick. The zero window is already resolved by then, so the report shows 30000 ms.
TEST(CollectObserveTest, AFailedFirstReadGivesTheErrorReport) {
  base::ManualClock clock;
  ScriptedReader reader({failedRead()});
  const observeReport report =
      collectObserve(base::Context::Background(clock), base::Duration::zero(), seconds(1), "video",
                     [&](const base::Context& ctx) { return reader(ctx); });
  EXPECT_EQ(report.Risk, "high");
  EXPECT_EQ(report.DurationMS, 30000);
  EXPECT_EQ(report.Error, "connection refused");
  EXPECT_EQ(report.Checks.at(0).Name, "status_socket");
}

// With a window of 2.5 s and a period of 1 s, the reads fall at 0, 1, 2 and 2.5 s. The one at 1 s
// fails and is skipped, which leaves 3 samples. The delta runs from the first to the last: proxy 5
// - 1 = 4, direct 1 - 0 = 1.
TEST(CollectObserveTest, ReadsEveryTickAndAtTheDeadlineSkippingFailedTicks) {
  base::ManualClock clock;
  ScriptedReader reader({sample(1, 0), failedRead(), sample(2, 0), sample(5, 1)});
  // Written by the thread and read only after join, so it needs no lock.
  observeReport report;
  std::thread run([&] {
    report = collectObserve(base::Context::Background(clock), milliseconds(2500), seconds(1), "general",
                            [&](const base::Context& ctx) { return reader(ctx); });
  });
  // collectObserve sets up its deadline and ticker before the first read, so once that read is
  // seen, moving the clock reaches both.
  reader.WaitForReads(1);
  clock.Advance(seconds(1));
  reader.WaitForReads(2);
  clock.Advance(seconds(1));
  reader.WaitForReads(3);
  // This reaches the deadline at 2.5 s, before the next tick would be due at 3 s, so the fourth
  // answer goes to the closing read.
  clock.Advance(milliseconds(500));
  run.join();
  EXPECT_EQ(report.Samples, 3);
  EXPECT_EQ(report.DurationMS, 2500);
  EXPECT_EQ(report.Delta.Proxy, 4);
  EXPECT_EQ(report.Delta.Direct, 1);
  EXPECT_TRUE(report.Error.empty());
}

// Two answers are enough: one for the first read and one for the tick at 2 s. After the cancel the
// loop makes no closing read, and the report is judged from those two samples.
TEST(CollectObserveTest, ACallerThatGivesUpKeepsTheSamplesSoFar) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  ScriptedReader reader({sample(0, 0), sample(3, 1)});
  observeReport report;
  std::thread run([&] {
    report = collectObserve(ctx, seconds(30), seconds(2), "general",
                            [&](const base::Context& c) { return reader(c); });
  });
  reader.WaitForReads(1);
  clock.Advance(seconds(2));
  reader.WaitForReads(2);
  // Cancelling only after the second read was seen makes the sample count certain; an earlier
  // cancel could end the loop with one sample.
  cancel();
  run.join();
  EXPECT_EQ(report.Samples, 2);
  EXPECT_EQ(report.Checks.back().Detail, "proxy 3 direct 1");
  EXPECT_EQ(report.Error, "context canceled");
  EXPECT_EQ(report.Hint, "retry trelm observe with a shorter duration");
  EXPECT_EQ(report.Risk, "medium");
  EXPECT_FALSE(report.OK);
}

}  // namespace
}  // namespace trelm::cli
