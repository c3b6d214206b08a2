/*
 * Runs startup recovery on a Manager built from fakes and checks the published status, the
 * blocking flags and the recorded calls. A test arranges the stored intent or a failure, begins
 * the recovery and then runs passes directly or through the retry driver. BeginStartupRecovery has
 * to precede the first pass, because it takes the mutation slot that the pass uses. Where a Down
 * has to meet a pass, a second thread is used and the test polls a flag before going on.
 */
#include <atomic>
#include <filesystem>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/contract/errors.h"
#include "base/thread.h"
#include "guardian/manager/manager.h"
#include "guardian/manager/recovery_probe.h"
#include "guardian/manager/test_fakes.h"
#include "guardian/manager/update_recovery_fake.h"

namespace trelm::guardian {


namespace {

using namespace std::chrono_literals;
using testing::CoreProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fake store that also carries a legacy upgrade intent to migrate.
class LegacyStore final : public DesiredStore, public LegacyIntentMigrator {
 public:
  // Shares the fixture's store, so what a test sets there is also what the manager reads through
  // this wrapper.
  explicit LegacyStore(std::shared_ptr<testing::FakeStore> inner) : inner_(std::move(inner)) {}
  base::Result<bool> ClearMaintenanceHold() override { return inner_->ClearMaintenanceHold(); }
  base::Result<std::string> LoadDesired() override { return inner_->LoadDesired(); }
  base::Result<IntentSnapshot> LoadIntentSnapshot(base::TimePoint now) override {
    return inner_->LoadIntentSnapshot(now);
  }
  base::Status SaveDesired(std::string_view desired) override { return inner_->SaveDesired(desired); }
  LegacyMigrationOutcome MigrateLegacyUpgradeIntent(base::TimePoint) override {
    ++migrations;
    // Leaves the store as a migration that restored the intent would: desired on and a hold armed.
    // The snapshot loaded later in the same pass therefore takes the hold path.
    std::lock_guard lock(inner_->mu);
    inner_->desired = "on";
    inner_->hold_armed = true;
    return {.result = {.Found = true, .Stale = false, .RestoredDesiredOn = true, .HoldArmed = true}, .error = {}};
  }
  // Counts the calls over all passes of a test.
  int migrations = 0;

 private:
  std::shared_ptr<testing::FakeStore> inner_;
};

class SilentHealth;

// Adds a recorded update recovery and a probe into the manager's recovery state. Both the manager
// and the probe are replaced when a test builds its own manager, so the probe must be set again
// after each build.
class StartupRecoveryTest : public testing::ManagerFixture {
 protected:
  std::shared_ptr<SilentHealth> BeginWithSilentHealth();
  // The update recovery is installed before the recovery begins, so the first pass already finds
  // it. No pass runs here, which leaves a test free to arrange failures afterwards.
  void BuildWithUpdates() {
    Build();
    manager->SetUpdateRecovery(updates);
    recovery.emplace(*manager);
    manager->BeginStartupRecovery();
  }
  std::shared_ptr<testing::RecordedUpdateRecovery> updates = std::make_shared<testing::RecordedUpdateRecovery>();
  std::optional<RecoveryProbe> recovery;
};

TEST_F(StartupRecoveryTest, AnArmedHoldKeepsTheCoreStoppedAndPublishesOffWithTheStoredIntent) {
  store->desired = "on";
  store->hold_armed = true;
  BuildWithUpdates();
  ASSERT_TRUE(manager->RunStartupRecovery(Ctx()));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_startup_recovery_held reason=upgrade expires_at="));
  // The hold is examined before the desired state, so the pass returns without a call to runner,
  // barrier or DNS even though on is stored.
  EXPECT_EQ(calls.Count("runner."), 0u);
  EXPECT_EQ(calls.Count("barrier."), 0u);
  EXPECT_EQ(calls.Count("dns."), 0u);
  guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.ProtectionState, "off");
  EXPECT_EQ(status.Desired, "on");
  EXPECT_FALSE(recovery->recoveryBlocked());
  EXPECT_EQ(updates->Calls(), 1) << "the update journal is looked at first";
}

TEST_F(StartupRecoveryTest, AnUpBeforeTheFirstPassWaitsForItInsteadOfBeingRefused) {
  store->desired = "off";
  BuildWithUpdates();
  // The recovery holds the mutation slot, so this Up can only wait until its 200 ms are over. The
  // busy error shows that it queued rather than being turned away for an incomplete recovery.
  auto early = base::WithTimeout(base::Context::Background(), 200ms);
  auto refused = manager->Up(early.ctx, {});
  early.cancel();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrMutationBusy))
      << "refused before the recovery had run: " << refused.error().message();

  ASSERT_TRUE(manager->RunStartupRecovery(Ctx()));
  EXPECT_FALSE(recovery->recoveryBlocked());
  // The fakes may let this Up fail for another reason; the test rules out just the refusal for an
  // incomplete recovery.
  if (auto up = manager->Up(Ctx(), {}); !up) {
    EXPECT_FALSE(base::Is(up.error(), ErrRecoveryIncomplete)) << up.error().message();
  }
}

TEST_F(StartupRecoveryTest, DesiredOffReleasesTheRouterGuardThenGivesTheDNSBack) {
  std::vector<std::string> order;
  ManagerOptions options = Options();
  options.ReleaseRouterGuard = [&] {
    calls.Add("router.Release");
    return base::Ok();
  };
  manager = *Manager::NewManager(std::move(options));
  probe.emplace(*manager);
  recovery.emplace(*manager);
  manager->BeginStartupRecovery();
  store->desired = "off";
  // The first restore fails with busy. That must block requests, and the Recover further down must
  // then get through and lift the block.
  dns->restore = {DNSResult{.status = DNSStatus{.State = "managed"}, .result = base::Fail(base::Error("busy"))}};
  auto failed = manager->RunStartupRecovery(Ctx());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "restore stale managed DNS during startup recovery: busy");
  EXPECT_EQ(manager->Status().LastError, "dns_restore_failed");
  EXPECT_TRUE(recovery->recoveryBlocked());
  EXPECT_TRUE(base::Is(manager->Up(Ctx(), {}).error(), ErrRecoveryIncomplete));

  ASSERT_TRUE(manager->Recover(Ctx()));
  EXPECT_FALSE(recovery->recoveryBlocked());
  EXPECT_EQ(manager->Status().ProtectionState, "off");
  // The list covers both passes. Its first two entries come from the failed one and show that the
  // router guard is released before DNS is restored.
  auto seen = calls.Calls();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "router.Release");
  EXPECT_EQ(seen[1], "dns.Restore");
}

// Each case fails its first pass, and the two flags tell which block remains. An update that needs
// the user sets only the update block, and an unreadable hold sets neither.
TEST_F(StartupRecoveryTest, WhichFailuresKeepRequestsRefused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;  // published; empty when the update recovery publishes its own
    bool blocked;
    bool update_blocked;
  };
  const std::vector<Case> cases = {
      {"update needs the user", [&] { updates->Then(base::Fail(ErrUpdateNeedsAttention)); }, "", false, true},
      {"update recovery failed", [&] { updates->Then(base::Fail(base::Error("snapshot missing"))); }, "", true, false},
      {"hold unreadable", [&] { store->hold_unreadable = true; }, "intent_unreadable", false, false},
      {"desired unreadable", [&] { store->load_error = "disk gone"; }, "desired_state_read_failed", true, false},
      {"start fails", [&] { store->desired = "on"; }, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store, update recovery and manager, so no flag carries over from the
    // case before.
    TearDown();
    store = std::make_shared<testing::FakeStore>();
    updates = std::make_shared<testing::RecordedUpdateRecovery>();
    BuildWithUpdates();
    // The lambdas look up store and updates when called, so running them after the build changes
    // the new fakes. That is early enough, as no pass has run yet.
    c.arrange();
    ASSERT_FALSE(manager->RunStartupRecovery(Ctx()));
    if (!c.code.empty()) {
      EXPECT_EQ(manager->Status().LastError, c.code);
    }
    EXPECT_EQ(recovery->recoveryBlocked(), c.blocked);
    EXPECT_EQ(recovery->updateAttentionBlocked(), c.update_blocked);
  }
}

// Every thread of this process, the manager's tasks among them.
std::size_t ThreadCount() {
  // On Linux this directory has one entry per thread of the process.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

// Without a gateway no barrier can be planned, so the old Core's replacement is skipped and
// every pass fails against the same Core: its one watch serves every pass.
TEST_F(StartupRecoveryTest, RetriesAgainstACoreOfAnotherVersionAddNoThreads) {
  gateway.clear();
  health->running_version = "v0.5.20";
  runner->existing = CoreProcess(50);
  store->desired = "on";
  BuildWithUpdates();
  ASSERT_FALSE(manager->RunStartupRecovery(Ctx()));
  // Measured after the first pass, which may start the monitor for Core 50. If the 99 passes that
  // follow each added a monitor, the count would rise with them.
  const std::size_t after_first = ThreadCount();
  for (int pass = 2; pass <= 100; ++pass) ASSERT_FALSE(manager->Recover(Ctx())) << "pass " << pass;
  // At most as many: a thread an earlier test of this program left may end meanwhile.
  EXPECT_LE(ThreadCount(), after_first);
  // Holds because watchedCore gives back the current Core when PID and generation match, instead
  // of watching it again.
  EXPECT_EQ(calls.Count("runner.Watch 50"), 1u);
  EXPECT_EQ(manager->Status().LastError, "core_adoption_health_failed");
}

// Behind a captive portal the server never answers and every pass fails; the user can still
// turn protection off, and that ends the retries.
TEST_F(StartupRecoveryTest, DownIsAdmittedWhileRecoveryFailsAndSettlesIt) {
  store->desired = "on";
  BuildWithUpdates();
  ASSERT_FALSE(manager->RunStartupRecovery(Ctx())) << "no Core can be started";
  ASSERT_TRUE(recovery->recoveryBlocked());
  EXPECT_EQ(probe->proof(), 2) << "the failed start left the barrier";

  ASSERT_TRUE(manager->Down(Ctx(), {}));
  EXPECT_EQ(store->desired, "off");
  EXPECT_EQ(probe->proof(), 0);
  EXPECT_EQ(manager->Status().ProtectionState, "off");
  EXPECT_FALSE(recovery->recoveryBlocked());
  // Cleared so that the check below sees only what the retries do after the Down.
  calls.Clear();
  // The first pass finds the recovery settled and returns success, so the driver stops without a
  // retry and no fake is called.
  ASSERT_TRUE(manager->RunStartupRecoveryWithRetries(Ctx()));
  EXPECT_THAT(calls.Calls(), ::testing::IsEmpty()) << "the retries stopped";
}

// A health gate that never sees the Core healthy: it waits until its context ends.
class SilentHealth final : public HealthGate {
 public:
  // Sets the flag before blocking, so a test can tell that a pass has reached the health wait. The
  // empty state it returns matches no started process, so the failed start is cleaned up by
  // ForceStop.
  std::pair<coreapi::RuntimeState, base::Status> Wait(const base::Context& ctx, const HealthTarget&) const override {
    entered.store(true);
    ctx.WaitDone();
    return {coreapi::RuntimeState{}, base::Fail(base::Error("runtime state never healthy"))};
  }
  // Mutable because Wait is const, and atomic because the test thread reads it while the pass
  // thread is blocked.
  mutable std::atomic<bool> entered = false;
};

// A Guardian whose recovery has begun with protection wanted on and a Core that would start,
// but whose health gate never sees it healthy.
std::shared_ptr<SilentHealth> StartupRecoveryTest::BeginWithSilentHealth() {
  // The gate is returned so that the test can watch its flag. The manager is built by hand because
  // the health gate has to be in the options beforehand.
  auto silent = std::make_shared<SilentHealth>();
  ManagerOptions options = Options();
  options.Health = silent;
  manager = *Manager::NewManager(std::move(options));
  probe.emplace(*manager);
  recovery.emplace(*manager);
  manager->BeginStartupRecovery();
  store->desired = "on";
  // Exactly one start is scripted, so the length of this list later shows whether a Core was
  // launched.
  runner->starts.push_back(CoreProcess(60));
  return silent;
}

TEST_F(StartupRecoveryTest, DownCutsAPassThatWaitsForAnUnreachableServerShort) {
  auto silent = BeginWithSilentHealth();
  base::Status pass;
  base::Thread startup([&] { pass = manager->RunStartupRecovery(Ctx()); });
  // Polls for about 5 s at the least before giving up. Sending the Down earlier could meet a pass
  // that has not reached the health wait.
  for (int i = 0; i < 5000 && !silent->entered; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(silent->entered) << "the pass waits for the Core's health";

  // The health gate never answers by itself, so the Down can finish within its 5 s only by
  // cancelling the pass that holds the mutation slot.
  auto bounded = base::WithTimeout(base::Context::Background(), 5s);
  auto down = manager->Down(bounded.ctx, {});
  bounded.cancel();
  ASSERT_TRUE(down) << down.error().message();
  startup.Join();
  // The cut pass reports a failure, but the Down has settled the recovery, so the Recover below
  // succeeds without calling a fake.
  EXPECT_FALSE(pass) << "the pass was cut short, not completed";
  EXPECT_EQ(store->desired, "off");
  EXPECT_EQ(manager->Status().ProtectionState, "off");
  EXPECT_EQ(probe->proof(), 0) << "Down removed the barrier the failed start left";
  EXPECT_FALSE(recovery->recoveryBlocked());
  calls.Clear();
  ASSERT_TRUE(manager->Recover(Ctx())) << "the retries end at once";
  EXPECT_THAT(calls.Calls(), ::testing::IsEmpty());
}

TEST_F(StartupRecoveryTest, ADownBeforeTheFirstPassCutsThatPassShortWhenItStarts) {
  auto silent = BeginWithSilentHealth();
  base::Status down;
  base::Thread user([&] {
    auto bounded = base::WithTimeout(base::Context::Background(), 5s);
    down = manager->Down(bounded.ctx, {});
    bounded.cancel();
  });
  // The flag turns true when the Down finds the slot held and no pass to cancel. From then on the
  // first pass can be started with the Down known to be ahead of it.
  for (int i = 0; i < 5000 && !recovery->firstPassCancelled(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(recovery->firstPassCancelled()) << "the Down waits for the first pass";

  auto budget = base::WithTimeout(base::Context::Background(), 10s);
  const base::Status pass = manager->RunStartupRecovery(budget.ctx);
  budget.cancel();
  user.Join();
  // Success comes from the settled recovery: the pass returns early and gives up the slot, which
  // lets the waiting Down continue.
  EXPECT_TRUE(pass) << "the accepted Down stopped the pass before it did anything";
  EXPECT_FALSE(silent->entered) << "the pass never waited for a Core's health";
  // The scripted Core is still in the list, so the runner was not asked to start it.
  EXPECT_EQ(runner->starts.size(), 1u) << "no Core was started";
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(store->desired, "off");
  EXPECT_EQ(manager->Status().ProtectionState, "off");
  EXPECT_FALSE(recovery->recoveryBlocked());
}

// Runs two passes on one manager. call_once lets only the first reach the migrator, and the hold
// it arms keeps both passes on the hold path, with on stored and off published.
TEST_F(StartupRecoveryTest, TheLegacyIntentIsMigratedOncePerRun) {
  auto legacy = std::make_shared<LegacyStore>(store);
  ManagerOptions options = Options();
  options.Store = legacy;
  manager = *Manager::NewManager(std::move(options));
  probe.emplace(*manager);
  manager->BeginStartupRecovery();
  ASSERT_TRUE(manager->RunStartupRecovery(Ctx()));
  ASSERT_TRUE(manager->Recover(Ctx()));
  EXPECT_EQ(legacy->migrations, 1);
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_legacy_upgrade_intent_migrated restored_desired_on=true "
                                     "hold_armed=true hold_reason=legacy_upgrade"));
  EXPECT_EQ(manager->Status().Desired, "on") << "the migrated hold keeps protection off";
  EXPECT_EQ(manager->Status().ProtectionState, "off");
}

TEST_F(StartupRecoveryTest, ShutdownEndsAdmittedRecoveriesAndDrains) {
  BuildWithUpdates();
  auto first = recovery->admit();
  auto second = recovery->admit();
  ASSERT_TRUE(first && second);
  // A recovery that finishes as soon as its context ends, on the thread that ends it.
  base::DoneRegistration finish_on_end = first->ctx.OnDone([&] { first->done(); });
  // The first recovery calls done from inside this call, on this very thread. A lock held around
  // the cancel and also needed by done would hang the test here.
  manager->BeginRecoveryShutdown();
  EXPECT_TRUE(second->ctx.Done());
  EXPECT_FALSE(recovery->admit());
  auto bounded = base::WithTimeout(Ctx(), 1s);
  // The second recovery has not called done, so the wait below has to run into its 1 s limit. This
  // thread is blocked in that wait, so another one moves the manual clock.
  base::Thread expire([&] {
    clock.WaitForPending(1);
    clock.Advance(1s);
  });
  auto waited = manager->WaitForRecoveries(bounded.ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded));
  expire.Join();
  bounded.cancel();
  // Whether done comes before or during the wait does not matter: the drain succeeds once no
  // admitted recovery is left.
  base::Thread finisher([&] { second->done(); });
  EXPECT_TRUE(manager->WaitForRecoveries(Ctx()));
}

}  // namespace
}  // namespace trelm::guardian
