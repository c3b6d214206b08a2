/*
 * Crashes a fake Core and checks what the manager does next through three records: the ordered
 * calls on the fakes, the published status and the reporter's entries. The tests start from a
 * protected manager with Core 100, queue the results of coming starts where they matter, then
 * crash it. The handling runs apart from the test body, so outcomes are polled for before the
 * plain checks read them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using testing::CoreProcess;
using testing::ManagerFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class UnexpectedExitTest : public ManagerFixture {
 public:
  // The exit has been handled once the slot can be taken again after the handler took it.
  bool Handled(std::size_t starts) {
    // The handler keeps the slot for its whole pass, so seeing the start call alone is too early;
    // taking the slot afterwards means the handler has let go. It is released at once, or later
    // work would wait on it.
    return Eventually([&](const guardianapi::Status&) { return calls.Count("runner.Start") >= starts; }) &&
           probe->acquire(Ctx()).has_value() && (probe->release(), true);
  }
};

TEST_F(UnexpectedExitTest, ACrashPutsTheBarrierBackAndRestartsTheCoreOnceBehindIt) {
  Protect();
  runner->starts.push_back(CoreProcess(101));
  runner->Crash(100);
  ASSERT_TRUE(Eventually([](const guardianapi::Status& s) { return s.CorePID == 101; }));
  ASSERT_TRUE(Handled(1));
  // The order is the point: the device of Core 100 goes after the barrier is in, and the barrier
  // is released last, once Core 101 is verified and DNS inspected.
  EXPECT_THAT(calls.Calls(),
              ElementsAre("barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                          "device.Drop 100 utun7",
                          "barrier.Reassert gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                          "runner.Start [203.0.113.10/32]", "runner.Verify 101", "runner.HoldDevice 101", "runner.Watch 101", "dns.Ensure",
                          "dns.Inspect",
                          "barrier.Release gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true"));
  guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.ProtectionState, "protected");
  EXPECT_EQ(status.Phase, "committed");
  EXPECT_EQ(status.LastError, "");
  EXPECT_EQ(probe->proof(), 0);
  // Success clears LastError, so the crash is looked for in the reporter's first entry.
  EXPECT_EQ(reporter->records.front(), "attention:core_unexpected_exit");
}

// Each status the manager sets is announced as it is set, so that the barrier's short hold
// during the restart is seen by whoever publishes the status, not only the state it ends in.
TEST_F(UnexpectedExitTest, TheRestartAnnouncesTheBlockedStateBeforeTheProtectedOne) {
  Protect();
  std::mutex seen_mu;
  std::vector<std::string> seen;
  manager->OnStatusPublished([&] {
    const std::string state = manager->Status().ProtectionState;
    std::lock_guard lock(seen_mu);
    // Equal states in a row are kept once: blocked, blocked, protected becomes blocked, protected.
    if (seen.empty() || seen.back() != state) seen.push_back(state);
  });
  runner->starts.push_back(CoreProcess(101));
  runner->Crash(100);
  ASSERT_TRUE(Eventually([](const guardianapi::Status& s) { return s.CorePID == 101; }));
  ASSERT_TRUE(Handled(1));
  // The callback holds references to locals of this test, so it is taken out before they go away.
  manager->OnStatusPublished({});
  std::lock_guard lock(seen_mu);
  EXPECT_THAT(seen, ::testing::ElementsAre("blocked", "protected"));
}

TEST_F(UnexpectedExitTest, AFailedRestartLeavesTheBarrierAndMakesNoSecondAttempt) {
  Protect();
  runner->starts.push_back(base::Fail(base::Error("EAGAIN")));
  // Left in the queue on purpose: a second attempt would take Core 102 and raise the start count
  // to 2.
  runner->starts.push_back(CoreProcess(102));
  runner->Crash(100);
  ASSERT_TRUE(Eventually([](const guardianapi::Status& s) { return s.LastError == "core_restart_failed"; }));
  ASSERT_TRUE(Handled(1));
  EXPECT_EQ(calls.Count("runner.Start"), 1u);
  EXPECT_EQ(calls.Count("barrier.Remove"), 0u) << "no failure takes the barrier away";
  EXPECT_EQ(manager->Status().ProtectionState, "blocked");
  EXPECT_EQ(probe->proof(), 2);
  // The dead Core was forgotten before the restart, and the failed start put none in its place.
  EXPECT_EQ(probe->current().PID, 0);
}

TEST_F(UnexpectedExitTest, ARestartThatFailsOnDNSKeepsTheDNSCode) {
  Protect();
  runner->starts.push_back(CoreProcess(101));
  // The Core itself starts; the failure comes later, at the DNS step, whose own code must outlive
  // the handler's core_restart_failed.
  dns->ensure.push_back(DNSResult{.result = base::Fail(base::Error("networksetup: exit 4"))});
  runner->Crash(100);
  ASSERT_TRUE(Eventually([](const guardianapi::Status& s) { return s.LastError == "dns_takeover_failed"; }));
  ASSERT_TRUE(Handled(1));
  EXPECT_EQ(manager->Status().LastError, "dns_takeover_failed");
  EXPECT_EQ(manager->Status().ProtectionState, "blocked");
}

TEST_F(UnexpectedExitTest, ABarrierThatCannotBeInstalledIsShownAndTheRestartStillTried) {
  Protect();
  barrier->install_results.push_back(base::Fail(base::Error("route: EPERM")));
  runner->starts.push_back(base::Fail(base::Error("EAGAIN")));
  runner->Crash(100);
  ASSERT_TRUE(Eventually([](const guardianapi::Status& s) { return s.LastError == "core_restart_failed"; }));
  ASSERT_TRUE(Handled(1));
  // By now core_restart_failed has overwritten this code in the status, so the earlier one is read
  // from the reporter.
  EXPECT_EQ(reporter->records.front(), "attention:barrier_install_failed");
}

TEST_F(UnexpectedExitTest, ExitsThatNeedNoRestartOnlyForgetTheCore) {
  struct Case {
    std::string name;
    std::function<void(UnexpectedExitTest&)> arrange;
    std::string code;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"desired off", [](UnexpectedExitTest& t) { t.store->desired = "off"; }, "", ""},
      {"under a maintenance hold", [](UnexpectedExitTest& t) { t.store->hold_armed = true; }, "",
       "guardian_core_exit_under_hold reason=upgrade"},
      {"hold unreadable", [](UnexpectedExitTest& t) { t.store->hold_unreadable = true; }, "intent_unreadable", ""},
      {"desired unreadable", [](UnexpectedExitTest& t) { t.store->load_error = "EIO"; }, "desired_state_read_failed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store and runner of its own for each case, so a hold or read error set in one does not
    // reach the next.
    store = std::make_shared<testing::FakeStore>();
    runner = std::make_shared<testing::FakeRunner>(calls);
    Protect();
    c.arrange(*this);
    runner->Crash(100);
    // Without a code there is no status change to wait for. The sign of the end is a current PID
    // of 0, read after the slot was taken and given back.
    if (c.code.empty()) {
      ASSERT_TRUE(Eventually([&](const guardianapi::Status&) {
        return probe->acquire(Ctx()).has_value() && (probe->release(), probe->current().PID == 0);
      }));
      EXPECT_EQ(manager->Status().ProtectionState, "protected") << "nothing is published";
    } else {
      ASSERT_TRUE(Eventually([&](const guardianapi::Status& s) { return s.LastError == c.code; }));
      EXPECT_EQ(manager->Status().ProtectionState, "blocked");
    }
    EXPECT_EQ(calls.Count("runner.Start"), 0u);
    if (!c.log.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(c.log));
    }
    manager.reset();
  }
}

TEST_F(UnexpectedExitTest, TheExitOfACoreAlreadyReplacedIsIgnored) {
  Protect();
  ASSERT_TRUE(probe->acquire(Ctx()).has_value());
  // Core 200 is now current while the exit still belongs to 100, so the identity check drops it.
  probe->setCurrent(CoreProcess(200));
  probe->release();
  runner->Crash(100);
  // Waits out 200 ms for a change that must not come; false is the passing answer.
  EXPECT_FALSE(Eventually([](const guardianapi::Status& s) { return s.ProtectionState != "protected"; }, 200ms));
  EXPECT_EQ(calls.Count("barrier."), 0u);
}

TEST_F(UnexpectedExitTest, AnExitDuringShutdownIsNotAdmitted) {
  Protect();
  manager->BeginRecoveryShutdown();
  EXPECT_TRUE(manager->WaitForRecoveries(Ctx()).has_value());
  // Recoveries are already closed, so admitRecovery refuses before the slot or the barrier is
  // touched.
  runner->Crash(100);
  EXPECT_FALSE(Eventually([](const guardianapi::Status& s) { return s.ProtectionState != "protected"; }, 200ms));
  EXPECT_EQ(calls.Count("barrier."), 0u);
}

}  // namespace
}  // namespace trelm::guardian
