/*
 * Drives a Tunnel through start-up, steady probing, back-off, stopping and file cleanup, with a
 * manual clock in place of real waiting. The supervision runs on its own thread, so a test moves
 * the clock and then waits for that thread before it checks anything. Step serves where the loop
 * goes on waiting within a run; where an event ends the run, a plain Advance or a child exit is
 * followed by AwaitBackOff. Checks made 1 ms before a deadline show that a timer is not early. Log
 * lines are captured to check which changes of state are announced.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include <unistd.h>

#include "base/file.h"
#include "base/log.h"
#include "tunnel/supervision_test_fixture.h"

namespace trelm::tunnel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Has to match the text SetDown logs word for word. The {} is filled with the error at run time,
// hence fmt::runtime where it is used.
const std::string kUnhealthyLine =
    "trelm tunnel (socks 127.0.0.1:1080) went unhealthy: {}; reconnecting. With the "
    "kill-switch on, connections that need the tunnel are cut until it is back (they open "
    "and close at once: ssh says kex_exchange_identification: Connection closed). trelm "
    "status says which server; trelm doctor looks for a cause";

// Cuts the first 20 characters of each line so that messages compare without their time; substr
// throws on a line shorter than that.
std::vector<std::string> Messages(const base::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) out.push_back(line.substr(20));  // the stamp
  return out;
}

TEST_F(SupervisionTest, ComesUpOnFirstGoodProbeThenProbesEveryMinute) {
  base::LogCapture log;
  EXPECT_FALSE(tunnel->Healthy());
  EXPECT_TRUE(tunnel->RecentStderr().empty());
  const auto up_at = ComeUp();
  const Stats stats = tunnel->Stats();
  EXPECT_TRUE(stats.Up);
  EXPECT_EQ(stats.LatencyMS, kLatency);
  EXPECT_EQ(stats.Restarts, 0);
  EXPECT_EQ(stats.RecentLatencyMS, std::vector<std::int64_t>{kLatency});
  EXPECT_EQ(tunnel->RecentStderr(), std::vector<std::string>{"last words"});
  EXPECT_TRUE(log.Lines().empty()) << "the first time up is not logged";

  // A plain Advance, because nothing is due yet: Step would wait for the loop to settle again and
  // fail after 5 s.
  clock.Advance(seconds(60) - milliseconds(1));
  EXPECT_EQ(clock.Pending(), 1u) << "the steady timer has not fired";
  Step(milliseconds(1));
  EXPECT_EQ(Probes(), 2u);
  EXPECT_EQ(LastProbe(), up_at + seconds(60));
}

// Each run fails at the 10 s start-up limit, and the wait after it doubles from 1 s to 16 s, then
// stays at 30 s where doubling would give 32 s.
TEST_F(SupervisionTest, NeverAnsweringChildBacksOffWithoutLogging) {
  base::LogCapture log;
  SetHealthy(false);
  StartTunnel();
  Step(kTick);
  EXPECT_EQ(tunnel->Stats().LastError, "probe 1 failed") << "each start-up probe's error";

  const std::vector<seconds> waits = {seconds(1),  seconds(2),  seconds(4), seconds(8),
                                      seconds(16), seconds(30), seconds(30)};
  for (std::size_t run = 0; run < waits.size(); ++run) {
    SCOPED_TRACE(run);
    // Run 0 has already had one tick above, so its start lies 200 ms back; later runs start at the
    // current time.
    const auto started = clock.Now() - (run == 0 ? kTick : milliseconds(0));
    // Ticks until the start-up limit, which ends the run.
    while (clock.Now() < started + seconds(10) - kTick) Step(kTick);
    // The loop above stops at 9.8 s, so this tick reaches the 10 s limit.
    clock.Advance(kTick);
    AwaitBackOff(static_cast<int>(run) + 1);
    EXPECT_TRUE(Child(run)->killed());
    // The limit's own error has replaced that of the last probe.
    EXPECT_EQ(tunnel->Stats().LastError, "健康检查失败");
    const auto ended = clock.Now();

    clock.Advance(waits[run] - milliseconds(1));
    EXPECT_EQ(clock.Pending(), 1u) << "still backing off";
    // Taken before the clock moves, so the new run's first wait cannot be missed.
    const auto mark = Mark();
    clock.Advance(milliseconds(1));
    Settle(mark);
    // The first start plus one for each back-off served: after run 0 there are 2.
    ASSERT_EQ(Starts(), run + 2);
    EXPECT_EQ(LastStart() - ended, waits[run]);
  }
  EXPECT_FALSE(tunnel->Healthy());
  // The tunnel was never up, so SetDown has no change from up to down to log.
  EXPECT_TRUE(log.Lines().empty());
}

// With no child to wait for, each run ends at once without the clock moving. The fixture's factory
// notes the time before it fails, so the starts can still be measured: 0 s, 1 s and 3 s.
TEST_F(SupervisionTest, FactoryFailureIsRecordedCountedAndRetried) {
  factory_error = base::Error("启动传输进程: no such file");
  tunnel->Start();
  AwaitBackOff(1);
  EXPECT_EQ(tunnel->Stats().LastError, "启动传输进程: no such file");
  const auto first = LastStart();
  clock.Advance(seconds(1));
  AwaitBackOff(2);
  EXPECT_EQ(LastStart() - first, seconds(1));
  clock.Advance(seconds(2));
  AwaitBackOff(3);
  EXPECT_EQ(LastStart() - first, seconds(3)) << "then 2 s";
}

TEST_F(SupervisionTest, ChildExitWhileUpEndsRunAtOnceAndComesBack) {
  base::LogCapture log;
  ComeUp();
  // The clock stands still here: the exit alone has to wake the loop, not the next probe.
  Child(0)->Exit();
  AwaitBackOff(1);
  Stats stats = tunnel->Stats();
  EXPECT_FALSE(stats.Up);
  EXPECT_EQ(stats.LastError, "传输进程退出");
  EXPECT_EQ(stats.LatencyMS, kLatency) << "kept while down";
  EXPECT_EQ(Messages(log),
            (std::vector<std::string>{
                fmt::format(fmt::runtime(kUnhealthyLine), "传输进程退出"),
                "trelm tunnel (socks 127.0.0.1:1080): the proxy core ended by itself: exit status 0"}));

  const auto ended = clock.Now();
  clock.Advance(seconds(1) - milliseconds(1));
  EXPECT_EQ(clock.Pending(), 1u) << "still backing off";
  const auto mark = Mark();
  clock.Advance(milliseconds(1));
  Settle(mark);
  EXPECT_EQ(LastStart() - ended, seconds(1));
  // The restarted child counts as up only after its first good probe, one tick later.
  Step(kTick);
  EXPECT_TRUE(tunnel->Healthy());
  EXPECT_EQ(tunnel->Stats().LastError, "");
  EXPECT_EQ(Messages(log).back(),
            "trelm tunnel (socks 127.0.0.1:1080) is healthy again: latency=20ms");
}

// Probes fail 60, 61 and 62 s after coming up. The first two leave the tunnel up and the third
// ends the run.
TEST_F(SupervisionTest, ThreeFailedSteadyProbesEndTheRunThenBackOffRestartsAtOne) {
  base::LogCapture log;
  ComeUp();
  SetHealthy(false);
  Step(seconds(60));
  EXPECT_TRUE(tunnel->Healthy()) << "up during retries";
  Step(seconds(1));
  EXPECT_TRUE(tunnel->Healthy());
  clock.Advance(seconds(1));
  AwaitBackOff(1);
  Stats stats = tunnel->Stats();
  EXPECT_FALSE(stats.Up);
  // One good start-up probe and three failed steady ones make four.
  EXPECT_EQ(stats.LastError, "probe 4 failed");
  EXPECT_EQ(stats.RecentLatencyMS, (std::vector<std::int64_t>{kLatency, -1, -1, -1}));
  EXPECT_EQ(Messages(log).size(), 1u);

  // The run had come up: 1 s, then the runs that never come up wait 2 s, 4 s.
  int restarts = 1;
  // Only the 1 s and 2 s waits are served here; the 4 s one is left pending for the recovery
  // below.
  for (seconds wait : {seconds(1), seconds(2)}) {
    SCOPED_TRACE(wait.count());
    const auto starts = Starts();
    const auto ended = clock.Now();
    clock.Advance(wait - milliseconds(1));
    EXPECT_EQ(clock.Pending(), 1u) << "still backing off";
    const auto mark = Mark();
    clock.Advance(milliseconds(1));
    Settle(mark);
    EXPECT_EQ(Starts(), starts + 1);
    EXPECT_EQ(LastStart() - ended, wait);
    const auto started = clock.Now();
    while (clock.Now() < started + seconds(10) - kTick) Step(kTick);
    clock.Advance(kTick);
    AwaitBackOff(++restarts);
  }
  EXPECT_EQ(Messages(log).size(), 1u) << "one unhealthy line for the whole outage";

  // A run that comes up again says so, and the wait after it is 1 s again.
  SetHealthy(true);
  clock.Advance(seconds(4) - milliseconds(1));
  EXPECT_EQ(clock.Pending(), 1u) << "still backing off";
  auto mark = Mark();
  clock.Advance(milliseconds(1));
  Settle(mark);
  Step(kTick);
  ASSERT_TRUE(tunnel->Healthy());
  EXPECT_EQ(Messages(log).back(),
            "trelm tunnel (socks 127.0.0.1:1080) is healthy again: latency=20ms");
  // The factory never fails in this test, so starts and children share indexes and this is the
  // newest child.
  Child(Starts() - 1)->Exit();
  // One restart from the failed probes, two from the loop and one from this exit.
  AwaitBackOff(4);
  const auto ended = clock.Now();
  clock.Advance(seconds(1) - milliseconds(1));
  EXPECT_EQ(clock.Pending(), 1u) << "still backing off";
  mark = Mark();
  clock.Advance(milliseconds(1));
  Settle(mark);
  // Without the reset on coming up, this wait would go on from the 4 s one.
  EXPECT_EQ(LastStart() - ended, seconds(1));
}

TEST_F(SupervisionTest, TwoFailedSteadyProbesThenGoodKeepTheFlagUp) {
  ComeUp();
  // Both errors are built now, after one probe, so both would read "probe 1 failed"; the test
  // relies only on their number.
  Script({Failed(), Failed(), 35});
  Step(seconds(60));
  EXPECT_TRUE(tunnel->Healthy());
  Step(seconds(1));
  EXPECT_TRUE(tunnel->Healthy());
  Step(seconds(1));
  const Stats stats = tunnel->Stats();
  EXPECT_TRUE(stats.Up);
  EXPECT_EQ(stats.LatencyMS, 35);
  EXPECT_EQ(stats.RecentLatencyMS, (std::vector<std::int64_t>{kLatency, -1, -1, 35}));
  EXPECT_EQ(stats.Restarts, 0);
  // Back to the steady interval after the good probe.
  clock.Advance(seconds(59));
  EXPECT_EQ(clock.Pending(), 1u) << "the steady timer has not fired";
}

// 71 probes are recorded: the start-up one at 20 ms, then 100 to 169. The oldest 11 drop out,
// leaving 110 to 169.
TEST_F(SupervisionTest, RecentLatencyKeepsTheLastSixty) {
  ComeUp();
  for (int i = 0; i < 70; ++i) {
    Script({100 + i});
    Step(seconds(60));
  }
  const Stats stats = tunnel->Stats();
  ASSERT_EQ(stats.RecentLatencyMS.size(), 60u);
  EXPECT_EQ(stats.RecentLatencyMS.front(), 110);
  EXPECT_EQ(stats.RecentLatencyMS.back(), 169);
  // Sixty probes have 59 gaps of 60 s, and the clock still stands at the newest one.
  EXPECT_EQ(stats.RecentLatencySpan, seconds(59 * 60));
  // A tunnel with no probes yet has no oldest time to measure from.
  EXPECT_EQ(New("127.0.0.1:1", nullptr, nullptr)->Stats().RecentLatencySpan, seconds(0));
}

TEST_F(SupervisionTest, StopDuringBackOffReturnsPromptly) {
  factory_error = base::Error("no");
  tunnel->Start();
  AwaitBackOff(1);
  // Stop runs on another thread so that the wait for it can be bounded.
  auto stopped = std::async(std::launch::async, [&] { tunnel->Stop(); });
  ASSERT_EQ(stopped.wait_for(seconds(5)), std::future_status::ready);
  // The one restart comes from the failed factory call.
  EXPECT_EQ(tunnel->Stats().Restarts, 1) << "cancellation is no restart";
}

// Probes run on the supervision thread, which Stop joins, so Stop cannot return while one is
// blocked.
TEST_F(SupervisionTest, StopDuringProbeReturnsWhenTheProbeEnds) {
  ComeUp();
  std::latch probing(1);
  std::latch release(1);
  during_probe = [&] {
    // The latch allows one count only, so the hook must not run twice; the clock does not move
    // again after this probe is due.
    probing.count_down();
    release.wait();
  };
  // Not Step: the loop cannot settle while its probe is held.
  clock.Advance(seconds(60));
  probing.wait();
  auto stopped = std::async(std::launch::async, [&] { tunnel->Stop(); });
  EXPECT_EQ(stopped.wait_for(milliseconds(100)), std::future_status::timeout);
  release.count_down();
  ASSERT_EQ(stopped.wait_for(seconds(5)), std::future_status::ready);
}

TEST_F(SupervisionTest, StopKillsTheChildAndKeepsStatsReadable) {
  ComeUp();
  tunnel->Stop();
  EXPECT_TRUE(Child(0)->killed());
  EXPECT_TRUE(tunnel->Healthy()) << "cancellation leaves the flag as it was";
  EXPECT_EQ(tunnel->Stats().Restarts, 0);
  // The runner is still held after Stop, so its last lines can be read.
  EXPECT_EQ(tunnel->RecentStderr(), std::vector<std::string>{"last words"});
  tunnel->Stop();  // a second Stop returns at once
}

TEST(TunnelCleanup, FilesAreRemovedOnceByStopOrDiscard) {
  base::TempDir dir;
  const std::string a = dir.Join("a.json");
  const std::string b = dir.Join("b.json");
  auto touch = [](const std::string& path) {
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(base::WriteFileAtomic(path, "{}", base::WriteOptions{}));
  };
  auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };

  base::ManualClock clock;
  auto started = New(TunnelOptions{
      .socks_addr = "127.0.0.1:1",
      .factory = [](const std::string&) -> base::Result<std::shared_ptr<Runner>> {
        // No child is needed: a started tunnel must clean up even when no run ever began.
        return base::Fail(base::Error("no"));
      },
      .health = [](const std::string&) -> base::Result<std::int64_t> { return 1; },
      .clock = &clock});
  touch(a);
  started->CleanupFileOnStop("");
  started->CleanupFileOnStop(a);
  started->Start();
  started->Stop();
  EXPECT_FALSE(exists(a));
  // Recreating the file at the same path shows whether a second Stop would delete it again.
  touch(a);
  started->Stop();
  EXPECT_TRUE(exists(a)) << "removed only by the first Stop";

  // Null functions do no harm here, as a tunnel that is never started calls neither.
  auto discarded = New("127.0.0.1:1", nullptr, nullptr);
  touch(b);
  discarded->CleanupFileOnStop(b);
  discarded->Discard();
  EXPECT_FALSE(exists(b));
  touch(b);
  // Drops the last owner, so the destructor calls Discard a second time; the removal has already
  // run and the new file stays.
  discarded.reset();
  EXPECT_TRUE(exists(b));
}

}  // namespace
}  // namespace trelm::tunnel
