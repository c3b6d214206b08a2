/*
 * Exercises the latch on a process whose end is unproven: how it is set, which reports and scans
 * release it, and what is published meanwhile. Exit and resolution reports are delivered through
 * queues that the manager's background tasks read, so those tests poll the status for the effect.
 * Scan results are scripted in the order the manager asks for them, and the pauses between scans
 * are crossed by advancing the manual clock.
 */
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using testing::ManagerFixture;
using ::testing::HasSubstr;

class OwnershipLatchTest : public ManagerFixture {
 protected:
  // Runs fn while moving the manual clock over each settle pause it waits in.
  template <typename Fn>
  auto WithSettles(Fn fn, int settles) {
    // Runs on its own thread because fn blocks on the manual clock, which this thread has to move.
    auto result = std::async(std::launch::async, fn);
    for (int i = 0; i < settles; ++i) {
      if (!clock.WaitForPending(1, 2s)) break;
      clock.Advance(kCoreScanSettle);
    }
    return result.get();
  }
  Process Latched(std::int64_t pid) {
    Process p = testing::CoreProcess(pid);
    // Without an exit queue retainUncertain would start no exit task, and a later report would
    // have no reader.
    p.Exit = OnceQueue();
    return p;
  }
  // Latching alone publishes nothing. The code has to be published first, since clearing a latch
  // edits the status only when it shows this code.
  void PublishUncertain() { probe->needsAttention("on", "core_ownership_uncertain"); }
};

TEST_F(OwnershipLatchTest, ALatchKeepsTheInnerCauseAndCountsItsSequence) {
  Build();
  Process p = Latched(41);
  // The cause arrives wrapped in an uncertain error, and only the inner "stop timed out" is to be
  // remembered.
  probe->retainUncertain(p, OwnershipUncertain(p, base::Error("stop timed out")));
  EXPECT_TRUE(probe->current().Uncertain);
  EXPECT_EQ(probe->current().PID, 41);
  ASSERT_TRUE(probe->uncertainCause().has_value());
  EXPECT_EQ(probe->uncertainCause()->message(), "stop timed out");
  EXPECT_EQ(probe->uncertainSeq(), 1u);
}

TEST_F(OwnershipLatchTest, ANormalExitProvesTheProcessGoneAndClearsTheCode) {
  Build();
  Process p = Latched(41);
  PublishUncertain();
  probe->retainUncertain(p, base::Error("cleanup failed"));
  // An exit with an error is still an exit, so it releases the latch.
  p.Exit->Deliver(base::Fail(base::Error("signal: killed")));
  ASSERT_TRUE(Eventually([](const guardianapi::Status& s) { return s.LastError.empty(); }));
  EXPECT_FALSE(probe->current().Uncertain);
  EXPECT_EQ(probe->current().PID, 0);
  EXPECT_EQ(manager->Status().LastErrorGeneration, 1u) << "the generation stays";
}

TEST_F(OwnershipLatchTest, AnExitReportThatItselfIsUncertainProvesNothing) {
  Build();
  Process p = Latched(41);
  PublishUncertain();
  probe->retainUncertain(p, base::Error("cleanup failed"));
  p.Exit->Deliver(base::Fail(OwnershipUncertain(p, base::Error("record unreadable"))));
  // A change that must not happen can only be watched for a limited time, here 200ms.
  EXPECT_FALSE(Eventually([](const guardianapi::Status& s) { return s.LastError.empty(); }, 200ms));
  EXPECT_TRUE(probe->current().Uncertain);
  EXPECT_EQ(manager->Status().LastError, "core_ownership_uncertain");
}

TEST_F(OwnershipLatchTest, AResolutionProvesOnlyWithoutAnErrorAndOnlyForTheLatchedProcess) {
  Build();
  Process failed = testing::CoreProcess(41);
  failed.Resolution = OnceQueue();
  PublishUncertain();
  probe->retainUncertain(failed, base::Error("cleanup outlived its budget"));
  failed.Resolution->Deliver(base::Fail(base::Error("still running")));

  // Latches 40 and then 41, so the good report for 40 arrives when 41 is current. The two reports
  // differ, and the latch on 41 must survive.
  Process older = testing::CoreProcess(40);
  older.Resolution = OnceQueue();
  probe->retainUncertain(older, base::Error("first"));
  probe->retainUncertain(failed, base::Error("second"));
  older.Resolution->Deliver(base::Ok());
  EXPECT_FALSE(Eventually([](const guardianapi::Status& s) { return s.LastError.empty(); }, 200ms));
  EXPECT_EQ(probe->current().PID, 41);
  EXPECT_TRUE(probe->current().Uncertain);
}

TEST_F(OwnershipLatchTest, ReleasingTheLatchNeedsTwoCleanScans) {
  struct Case {
    std::string name;
    std::vector<base::Result<std::vector<Process>>> scans;
    bool released;
    std::string log;
    // How many pauses the recheck enters: one when the first scan is clean, none when it fails,
    // because a failed scan ends the check at once.
    int settles;
  };
  const std::vector<Case> cases = {
      {"both clean", {std::vector<Process>{}, std::vector<Process>{}}, true,
       "guardian_ownership_uncertain_recheck hop=up released=true cores_found=0 pid=41", 1},
      {"second finds a Core", {std::vector<Process>{}, std::vector<Process>{testing::CoreProcess(77)}}, false,
       "guardian_core_still_running_on_release attempt=1 pids=77", 1},
      {"first fails", {base::Fail(base::Error("sysctl: EPERM"))}, false,
       "guardian_core_scan_failed_on_release attempt=0 err=sysctl: EPERM", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    // Scans consume these in order, so the first entry answers attempt 0 and the second answers
    // attempt 1.
    scanner->results.assign(c.scans.begin(), c.scans.end());
    probe->retainUncertain(testing::CoreProcess(41), base::Error("cleanup failed"));
    auto result = WithSettles([&] { return probe->recheck("up"); }, c.settles);
    EXPECT_EQ(result.has_value(), c.released);
    EXPECT_THAT(logs.Text(), HasSubstr(c.log));
    if (c.released) {
      EXPECT_EQ(probe->current().PID, 0);
    } else {
      EXPECT_TRUE(base::Is(result.error(), ErrProcessOwnershipUncertain));
      // The error must carry both the cause remembered at the latch and the reason the recheck
      // failed.
      EXPECT_THAT(result.error().message(), HasSubstr("cleanup failed"));
      EXPECT_THAT(result.error().message(), HasSubstr("re-verification did not prove absence"));
      EXPECT_EQ(manager->Status().LastError, "core_ownership_uncertain");
      EXPECT_TRUE(probe->current().Uncertain);
    }
  }
}

TEST_F(OwnershipLatchTest, WithoutScansNothingIsEverProven) {
  ManagerOptions options = Options();
  // Construction accepts a missing scanner; each scan-based check then reports that scanning is
  // unsupported.
  options.Scanner = nullptr;
  manager = *Manager::NewManager(std::move(options));
  ManagerProbe p(*manager);
  EXPECT_EQ(p.confirmStopped(), (std::pair<bool, std::string>{false, "core_scan_unsupported"}));
  EXPECT_EQ(p.confirmNoCore(), (std::pair<bool, std::string>{false, "core_scan_unsupported"}));
  EXPECT_EQ(p.measure().Reason, "scan_unsupported");
  // Latched without a cause, so the recheck inside Up has only its own reason to report.
  p.retainUncertain(testing::CoreProcess(41), std::nullopt);
  auto up = manager->Up(Ctx(), {});
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(manager->Status().LastError, "core_ownership_uncertain");
  EXPECT_EQ(calls.Count("runner."), 0u) << "nothing is started while the latch holds";
}

TEST_F(OwnershipLatchTest, AStopIsConfirmedAfterOneSettleWhenTheFirstScanFails) {
  Build();
  // A failed first scan does not settle the matter: after one pause the empty second scan confirms
  // the stop.
  scanner->results = {base::Fail(base::Error("sysctl: EAGAIN")), std::vector<Process>{}};
  EXPECT_EQ(WithSettles([&] { return probe->confirmStopped(); }, 1), (std::pair<bool, std::string>{true, ""}));
  // The first scan sees one Core and the second sees two. The log must name 5 and 6, which shows
  // that the second scan is the one reported.
  scanner->results = {std::vector<Process>{testing::CoreProcess(5)},
                      std::vector<Process>{testing::CoreProcess(5), testing::CoreProcess(6)}};
  EXPECT_EQ(WithSettles([&] { return probe->confirmStopped(); }, 1),
            (std::pair<bool, std::string>{false, "core_still_running"}));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_core_still_running_after_down pids=5, 6"));
}

TEST_F(OwnershipLatchTest, DownClearsOnlyTheLatchItFound) {
  Build();
  probe->retainUncertain(testing::CoreProcess(41), std::nullopt);
  // Captured as a shutdown would on entry: PID 41 with sequence 1. The next latch makes it PID 42
  // with sequence 2, so clearing with the older pair must change nothing.
  Process on_entry = probe->current();
  std::uint64_t seq = probe->uncertainSeq();
  probe->retainUncertain(testing::CoreProcess(42), std::nullopt);
  probe->clearLatch(on_entry, seq);
  EXPECT_EQ(probe->current().PID, 42);

  // With the current process and sequence the same call does release the latch.
  probe->clearLatch(probe->current(), probe->uncertainSeq());
  EXPECT_EQ(probe->current().PID, 0);
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_ownership_uncertain_latch_cleared by=down pid=42"));
}

TEST_F(OwnershipLatchTest, AReconcileScanCountsTheCores) {
  Build();
  scanner->results = {std::vector<Process>{testing::CoreProcess(5), testing::CoreProcess(6)},
                      base::Fail(base::Error("sysctl: EPERM"))};
  // Each measurement uses up one scripted scan: the first counts two Cores, and the second fails
  // and must say so instead of reporting a measured zero.
  EXPECT_EQ(probe->measure(), (guardianapi::ReconcileCoreScan{.Measured = true, .Cores = 2, .Reason = ""}));
  EXPECT_EQ(probe->measure(), (guardianapi::ReconcileCoreScan{.Measured = false, .Cores = 0, .Reason = "scan_failed"}));
}

}  // namespace
}  // namespace trelm::guardian
