/*
 * Runs the audit against a fake capture and a counting sampler, with real waits of a few seconds.
 * The three cases are a window that runs out, one cut short from a second thread, and a capture
 * that fails to start. They check which samples end up in the report, why the window stopped and
 * what was written to the progress stream.
 */
#include "leakaudit/run.h"

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace trelm::leakaudit {
namespace {

class FakeCapture final : public auditCapture {
 public:
  base::Status CaptureStart(const base::Context&, std::string_view iface) override {
    started = std::string(iface);
    if (fail) return base::Fail(base::Error("no such interface"));
    return base::Ok();
  }
  std::pair<std::vector<leakcheck::OutPacket>, bool> CaptureStop() override {
    ++stops;
    return {packets, complete};
  }

  bool fail = false;
  std::string started;
  int stops = 0;
  std::vector<leakcheck::OutPacket> packets;
  bool complete = true;
};

TEST(RunUpgradeLeakAuditTest, AStateThatNeverChangesGivesTwoObservations) {
  FakeCapture capture;
  // The destination equals the one target passed below, which is what makes the verdict a direct
  // observation.
  capture.packets = {{.At = 1, .Dst = "203.0.113.7:443", .SrcPort = 5, .Proto = "tcp", .Bytes = 60, .QName = {}}};
  std::ostringstream progress;
  std::atomic<int> samples{0};
  auto report = runUpgradeLeakAudit(
      base::Context::Background(), capture, "en0", "test", std::chrono::milliseconds(2300),
      {*base::ParseAddr("203.0.113.7")}, progress, [&](const base::Context&) {
        ++samples;
        return auditStatus{.Phase = "", .Protection = "protected", .Version = "v0.5.21"};
      });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(progress.str(),
            "Capture ready on en0. Ctrl-C finishes a standalone capture.\nCapture stopping.\n");
  EXPECT_EQ(report->StopReason, "time_limit");
  // The two tick samples repeat the first and are dropped; the first and the last are added with
  // the flag set and stay even when equal.
  EXPECT_EQ(report->Status.size(), 2u);
  EXPECT_EQ(samples.load(), 4);  // first, two ticks, last
  EXPECT_EQ(report->Verdict, "direct_target_observed");
  EXPECT_EQ(report->Interface, "en0");
  EXPECT_EQ(capture.stops, 1);
  EXPECT_GE(report->Finished - report->Started, std::chrono::milliseconds(2300));
}

TEST(RunUpgradeLeakAuditTest, AnInterruptStopsTheWindowAndChangesAreKept) {
  FakeCapture capture;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::ostringstream progress;
  int n = 0;
  // The init capture gives the thread its own copy of cancel, a structured binding that not every
  // compiler lets a lambda capture directly. At 2500 ms the ticks at one and two seconds have
  // passed.
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    cancel();
  });
  // With a window of a minute, only the interrupt can end the run this early.
  auto report = runUpgradeLeakAudit(ctx, capture, "en0", "upgrade", std::chrono::minutes(1), {},
                                    progress, [&](const base::Context& c) {
                                      ++n;
                                      // The last sample runs after the interrupt, under a
                                      // context that is not cancelled.
                                      EXPECT_FALSE(c.Done());
                                      return auditStatus{.Phase = "", .Protection = n > 1 ? "off" : "protected",
                                                         .Version = ""};
                                    });
  // Joined before the fatal asserts: those return from the test, and destroying a joinable thread
  // ends the process.
  stopper.join();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->StopReason, "interrupted");
  // Four samples are taken: "protected", then "off" three times. The first is kept, the second as
  // a change, the third is dropped as a repeat, and the last is kept although it is equal.
  ASSERT_EQ(report->Status.size(), 3u);
  EXPECT_EQ(report->Status[1].Status.Protection, "off");
  EXPECT_EQ(report->Verdict, "inconclusive");
}

TEST(RunUpgradeLeakAuditTest, AFailedStartIsNamed) {
  FakeCapture capture;
  capture.fail = true;
  std::ostringstream progress;
  auto report = runUpgradeLeakAudit(base::Context::Background(), capture, "en9", "test",
                                    std::chrono::seconds(1), {}, progress,
                                    [](const base::Context&) { return auditStatus{}; });
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "starting capture on en9: no such interface");
  // The ready line is written only after a successful start, so a wrapper waiting for it does not
  // take a failed start for a running capture.
  EXPECT_EQ(progress.str(), "");
}

}  // namespace
}  // namespace trelm::leakaudit
