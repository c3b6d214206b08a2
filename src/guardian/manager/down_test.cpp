/*
 * Drives Manager::Down against fakes and checks what it leaves behind: the ordered log of runner,
 * barrier and DNS calls, the stored desired state, the published status and the barrier proof held
 * in memory. The tests either place a Core directly into the manager through the probe or leave it
 * without one, then queue results in the fakes to steer Down into a branch. Ordinary stops,
 * failures at each step, the restart after a failed DNS restore, and maintenance stops are
 * covered. Time comes from a manual clock, so a Down that waits for a settle has to run on a
 * second thread while the test moves the clock.
 */
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/contract/errors.h"
#include "guardian/manager/manager.h"
#include "guardian/manager/recovery_probe.h"
#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {


namespace {

using namespace std::chrono_literals;
using testing::CoreProcess;
using testing::HealthyState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These texts are compared whole with the entries the fake barrier logs, so a changed gateway,
// server list or flag fails a test just as a missing call does.
constexpr char kInstall[] = "barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true";
constexpr char kRemove[] = "barrier.Remove gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true";
constexpr char kBlockOnly[] = "barrier.Install gw= servers=[] block_only=true v6=true";

class DownTest : public testing::ManagerFixture {
 protected:
  // Protection on with Core 42 running, as after a successful Up.
  void Protected() {
    // No Up runs here: the Core and its runtime state are put in through the probe, which needs
    // the manager that Build makes. The log is cleared last so that it holds only what Down does.
    Build();
    store->desired = "on";
    probe->setCurrent(CoreProcess(42));
    probe->setRuntime(HealthyState(42));
    calls.Clear();
  }
  // Down while its process scan waits on the manual clock to settle; the clock moves on once
  // Down waits. A Down that never waits, or waits again, fails the test; the clock then keeps
  // moving until Down ends, so that the test ends too.
  base::Status DownAcrossOneSettle() {
    // Down blocks until the clock moves, so it runs on its own thread and hands its status back
    // through the promise. The clock may only advance once Down has a wait pending; an earlier
    // advance would be over before the wait began, and Down would then sit through a settle that
    // nobody ends.
    std::promise<base::Status> result;
    auto ended = result.get_future();
    std::thread down([&] { result.set_value(manager->Down(Ctx(), {})); });
    EXPECT_TRUE(clock.WaitForPending(1)) << "Down never waited for the process scan to settle";
    clock.Advance(kCoreScanSettle);
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "Down still waits after one settle";
    // The expectations above have already recorded a failure if this loop has work to do. It makes
    // up to 1000 tries of 10ms each, about ten seconds of real time.
    for (int i = 0; i < 1000 && ended.wait_for(10ms) != std::future_status::ready; ++i) {
      clock.Advance(kCoreScanSettle);
    }
    // The thread uses the promise and the manager by reference, so it has to end before this
    // function returns.
    down.join();
    return ended.get();
  }
  // The state stays "managed" beside the error: the system's DNS still points at the Core, which
  // is why the tests below expect either a restarted Core or a barrier that stays.
  static DNSResult RestoreFails() {
    return DNSResult{.status = DNSStatus{.State = "managed"}, .result = base::Fail(base::Error("scutil refused"))};
  }
};

// The exact list pins the order: the barrier stands before Core 42 stops, DNS is given back behind
// it, and the barrier goes last. The Core is already known to the manager, so the runner is not
// asked for an existing one.
TEST_F(DownTest, FromProtectionTheCoreStopsBehindTheBarrierAndOffIsStoredLast) {
  Protected();
  store->hold_armed = true;
  ASSERT_TRUE(manager->Down(Ctx(), {}));
  EXPECT_THAT(calls.Calls(), ElementsAre(kInstall, "runner.Stop 42", "dns.Restore", kRemove));
  EXPECT_EQ(store->desired, "off");
  EXPECT_FALSE(store->hold_armed) << "a normal stop clears the hold";
  guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.ProtectionState, "off");
  EXPECT_EQ(status.Phase, "idle");
  EXPECT_EQ(status.Desired, "off");
  EXPECT_EQ(status.CorePID, 0);
  EXPECT_EQ(probe->current().PID, 0);
  EXPECT_EQ(probe->proof(), 0);
}

TEST_F(DownTest, DesiredOffWithoutACoreOnlyGivesTheDNSBack) {
  Build();
  store->desired = "off";
  ASSERT_TRUE(manager->Down(Ctx(), {}));
  EXPECT_THAT(calls.Calls(), ElementsAre("dns.Restore"));
  EXPECT_EQ(manager->Status().ProtectionState, "off");

  // Both queued scans report process 9, so it is still there after the settle. Down then succeeds
  // with desired "off" but leaves "core_still_running" as the last error.
  scanner->results = {std::vector<Process>{CoreProcess(9)}, std::vector<Process>{CoreProcess(9)}};
  ASSERT_TRUE(DownAcrossOneSettle()) << "an unconfirmed stop still succeeds";
  EXPECT_EQ(manager->Status().LastError, "core_still_running");
  EXPECT_EQ(manager->Status().Desired, "off");
}

// Desired "on" with no Core in memory makes Down ask the runner first. It finds none, and no
// server is known, so the barrier carries blocks alone, with an empty gateway and server list.
TEST_F(DownTest, DesiredOnWithNoCoreAnywhereUsesABlockOnlyBarrier) {
  Build();
  store->desired = "on";
  ASSERT_TRUE(manager->Down(Ctx(), {}));
  const auto seen = calls.Calls();
  // Only the first three calls are pinned, and the size check guards the indexing below.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "runner.Existing");
  EXPECT_EQ(seen[1], kBlockOnly);
  EXPECT_EQ(seen[2], "dns.Restore");
  EXPECT_EQ(store->desired, "off");
  EXPECT_EQ(manager->Status().ProtectionState, "off");
}

// The case table is built before the fakes of each case exist, so its lambdas receive them through
// these references when they run. The references hold for one pass of the loop only.
struct Fakes {
  testing::FakeRunner& runner;
  testing::FakeStore& store;
  testing::FakeBarrier& barrier;
  testing::FakeHealth& health;
  ManagerProbe& probe;
};

// Every failure publishes its code with the desired state as read and leaves the rest as it was.
TEST_F(DownTest, EachFailurePublishesItsCode) {
  struct Case {
    const char* name;
    std::function<void(Fakes)> arrange;
    std::string code;
    // Expected in the status, while desired_stored below is expected in the store. The first case
    // wants "on" published even though the load fails.
    std::string desired_published;
    std::string error_prefix;
    // The barrier proof left in memory: 0 when Down fails before it tries the barrier, 1 after a
    // failed install, 2 while the barrier stands, 4 after a failed removal.
    int proof_after;
    std::string desired_stored;
  };
  const std::vector<Case> cases = {
      {"desired unreadable", [](Fakes t) { t.store.load_error = "disk gone"; }, "desired_state_read_failed", "on",
       "disk gone", 0, "on"},
      {"existing Core unreadable",
       [](Fakes t) {
         // Clearing the current Core sends Down to the runner for an existing one; with Core 42
         // still in memory the queued runner result would not be consulted.
         t.probe.setCurrent({});
         t.runner.existing = base::Fail(base::Error("record corrupt"));
       },
       "core_state_read_failed", "on", "inspect existing Core: record corrupt", 0, "on"},
      {"found Core not ours",
       [](Fakes t) {
         t.probe.setCurrent({});
         t.runner.existing = CoreProcess(7);
         t.runner.verify_result = base::Fail(base::Error("generation differs"));
       },
       "core_identity_unverified", "on", "verify existing Core: generation differs", 0, "on"},
      {"found Core unhealthy",
       [](Fakes t) {
         // Core 7 is found and passes verification, so this case gets one step further than the
         // one above and fails at the health check.
         t.probe.setCurrent({});
         t.runner.existing = CoreProcess(7);
         t.health.results.push_back({coreapi::RuntimeState{}, base::Fail(base::Error("socket silent"))});
       },
       "core_handoff_failed", "on", "obtain Core handoff: socket silent", 0, "on"},
      {"barrier not installed",
       [](Fakes t) { t.barrier.install_results.push_back(base::Fail(base::Error("route add failed"))); },
       "barrier_install_failed", "on", "install down barrier: route add failed", 1, "on"},
      {"Core not stopped", [](Fakes t) { t.runner.stop_result = base::Fail(base::Error("still alive")); },
       "core_stop_failed", "on", "stop Core behind barrier: still alive", 2, "on"},
      {"off not stored", [](Fakes t) { t.store.save_error = "read-only"; }, "desired_state_write_failed", "on",
       "persist disabled state behind barrier: read-only", 2, "on"},
      {"barrier not removed",
       [](Fakes t) { t.barrier.remove_results.push_back(base::Fail(base::Error("route delete failed"))); },
       "barrier_remove_failed", "off", "remove maintenance barrier: route delete failed", 4, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so each starts by tearing it down and making new fakes.
    // Otherwise a queued failure or a stored "off" from one case would carry over into the next.
    TearDown();
    runner = std::make_shared<testing::FakeRunner>(calls);
    store = std::make_shared<testing::FakeStore>();
    barrier = std::make_shared<testing::FakeBarrier>(calls);
    health = std::make_shared<testing::FakeHealth>();
    Protected();
    // Runs after Protected, because some cases take away the Core that Protected has just put in.
    c.arrange(Fakes{*runner, *store, *barrier, *health, *probe});
    auto down = manager->Down(Ctx(), {});
    ASSERT_FALSE(down);
    EXPECT_THAT(down.error().message(), StartsWith(c.error_prefix));
    guardianapi::Status status = manager->Status();
    EXPECT_EQ(status.LastError, c.code);
    EXPECT_EQ(status.Desired, c.desired_published);
    EXPECT_EQ(probe->proof(), c.proof_after);
    // Only proof 2 reads as "blocked". A failed stop leaves 2 and gives "blocked"; a failed
    // removal leaves 4 and gives "needs_attention".
    EXPECT_EQ(status.ProtectionState, c.proof_after == 2 ? "blocked" : "needs_attention");
    EXPECT_EQ(store->desired, c.desired_stored);
  }
}

TEST_F(DownTest, AFailedDNSRestoreBringsTheCoreBackAndKeepsDesiredOn) {
  Protected();
  dns->restore = {RestoreFails()};
  // The recovery takes this queued Core as its restart. The next test queues none, and there the
  // restart fails.
  runner->starts.push_back(CoreProcess(43));
  auto down = manager->Down(Ctx(), {});
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("restore managed DNS: scutil refused"));
  EXPECT_EQ(store->desired, "on");
  EXPECT_EQ(probe->current().PID, 43);
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_NE(probe->proof(), 2) << "the barrier went to the restarted Core";
}

TEST_F(DownTest, AFailedDNSRestoreWhoseRestartFailsKeepsTheBarrier) {
  Protected();
  dns->restore = {RestoreFails()};
  auto down = manager->Down(Ctx(), {});
  ASSERT_FALSE(down);
  // The line break in the prefix shows that a second error follows: the restore failure comes
  // first, then the failure of the recovery.
  EXPECT_THAT(down.error().message(), StartsWith("restore managed DNS: scutil refused\n"));
  EXPECT_EQ(manager->Status().LastError, "down_restore_recovery_failed");
  EXPECT_EQ(manager->Status().ProtectionState, "blocked");
  EXPECT_EQ(calls.Count("barrier.Remove"), 0u);
}

// A maintenance stop never restarts the Core, and never takes the barrier away while the DNS
// still points at the Core it stopped: it stays blocked and says why.
TEST_F(DownTest, AMaintenanceStopWhoseDNSRestoreFailsStaysBlockedAndSaysSo) {
  Protected();
  // Armed beforehand so that the last check can tell an untouched hold from one that Down cleared.
  store->hold_armed = true;
  dns->restore = {RestoreFails()};
  auto down = manager->Down(Ctx(), {.peer = std::nullopt, .maintenance_stop = true});
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("restore managed DNS: scutil refused"));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_down_restore_recovery_held reason=maintenance_stop"));
  EXPECT_EQ(calls.Count("runner.Start"), 0u);
  EXPECT_EQ(calls.Count("barrier.Remove"), 0u);
  EXPECT_EQ(probe->proof(), 2);
  guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.ProtectionState, "blocked");
  // No restart was tried, so the code names the DNS failure itself and not
  // "down_restore_recovery_failed".
  EXPECT_EQ(status.LastError, "dns_restore_failed");
  EXPECT_EQ(store->desired, "on");
  EXPECT_TRUE(store->hold_armed);
}

TEST_F(DownTest, AMaintenanceStopKeepsDesiredOnTheHoldAndTheRouterAlone) {
  int guard_released = 0;
  int hooks = 0;
  // The router callbacks have to be in the options before the manager is made, so this test builds
  // the manager itself and attaches a new probe to it.
  ManagerOptions options = Options();
  options.ReleaseRouterGuard = [&] {
    ++guard_released;
    return base::Ok();
  };
  options.RouterModeHook = [&](const base::Context&, std::string_view) { ++hooks; };
  manager = *Manager::NewManager(std::move(options));
  probe.emplace(*manager);
  store->desired = "on";
  store->hold_armed = true;
  probe->setCurrent(CoreProcess(42));
  probe->setRuntime(HealthyState(42));
  ASSERT_TRUE(manager->Down(Ctx(), {.peer = std::nullopt, .maintenance_stop = true}));
  EXPECT_EQ(store->desired, "on");
  EXPECT_TRUE(store->hold_armed);
  EXPECT_EQ(guard_released, 0);
  // The published protection is "off" although the stored desired state stays "on": the stop ends
  // the Core, not the wish for protection.
  EXPECT_EQ(manager->Status().ProtectionState, "off");
  EXPECT_EQ(calls.Count("runner.Stop 42"), 1u);
  EXPECT_EQ(calls.Count("barrier.Remove"), 1u);

  // An ordinary Down on the same manager gives the contrast: it stores "off", clears the hold and
  // releases the router guard once.
  store->hold_armed = true;
  probe->setCurrent(CoreProcess(44));
  ASSERT_TRUE(manager->Down(Ctx(), {}));
  EXPECT_EQ(store->desired, "off");
  EXPECT_FALSE(store->hold_armed);
  EXPECT_EQ(guard_released, 1);
  // The hook may run after Down has returned, so the test waits up to about a second for it. The
  // total of one covers both stops, so the maintenance stop added none.
  for (int i = 0; i < 1000 && hooks == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(hooks, 1);
}

TEST_F(DownTest, TheRestoreKeepsRoomInTheCallersDeadlineForTheRestart) {
  Build();
  RecoveryProbe recovery(*manager);
  struct Case {
    std::chrono::seconds left;
    std::chrono::seconds want;
  };
  // With 60s or 100s left the restore gets its ceiling of 25s. With 20s left it gets 10s, which
  // leaves the other 10s for the restart. The manual clock stands still, so the differences are
  // exact.
  for (Case c : {Case{60s, 25s}, Case{20s, 10s}, Case{100s, 25s}}) {
    auto caller = base::WithTimeout(Ctx(), c.left);
    auto restore = recovery.downRestoreContext(caller.ctx);
    EXPECT_EQ(*restore.ctx.Deadline() - clock.Now(), c.want) << c.left.count();
    restore.cancel();
    caller.cancel();
  }
  // A caller without a deadline still gets a bounded restore, at the same 25s ceiling.
  auto restore = recovery.downRestoreContext(Ctx());
  EXPECT_EQ(*restore.ctx.Deadline() - clock.Now(), 25s);
  restore.cancel();
}

}  // namespace
}  // namespace trelm::guardian
