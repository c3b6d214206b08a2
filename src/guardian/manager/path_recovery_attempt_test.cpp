/*
 * Runs single recovery attempts against a real Manager whose Core, DNS, barrier and process runner
 * are scripted fakes. Most tests bring protection up, queue the failures they want, build a
 * transaction by hand and execute it through a probe, bypassing the scheduler. They then compare
 * the returned snapshot, the duty left in the transaction, the manager's status and the recorded
 * calls. Running the same transaction twice shows how a failure in one attempt is made good by the
 * next. The last two tests go through RequestPathRecovery instead and poll, because the outcome
 * arrives asynchronously.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/manager/path_recovery_fakes.h"
#include "guardian/manager/path_recovery_probe.h"
#include "guardian/manager/test_fakes.h"
#include "coreapi/client.h"
#include "guardian/recovery/snapshot.h"

namespace trelm::guardian::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PathRecoveryAttempt : public ManagerFixture {
 protected:
  // Both probes are bound to the manager just built, so they are created after it. Without a Core
  // the option stays unset, which is how the unavailable case is reached.
  Manager& BuildWithCore(bool with_core = true) {
    ManagerOptions options = Options();
    if (with_core) options.CorePath = core;
    auto built = Manager::NewManager(std::move(options));
    EXPECT_TRUE(built.has_value());
    manager = *built;
    probe.emplace(*manager);
    recovery.emplace(*manager);
    return *manager;
  }
  // Protection has to be up, or an attempt would end as ignored. The calls made on the way up are
  // cleared, so later counts cover the recovery alone.
  void ProtectWithCore(bool with_core = true) {
    BuildWithCore(with_core);
    runner->starts.push_back(CoreProcess(100));
    ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
    calls.Clear();
  }
  // The recovery probe refers to the manager, so it goes before the base fixture tears down.
  void TearDown() override {
    recovery.reset();
    ManagerFixture::TearDown();
  }
  // Starts from an accepted snapshot with a chosen attempt number and no duty armed. Tests pass it
  // by reference to Execute and read afterwards what the attempt left in it.
  pathRecoveryTransaction Transaction(std::int64_t attempt = 1) {
    pathRecoveryTransaction tx{.request = {.Reason = "underlay_changed", .Generation = "gen-1"}};
    tx.snapshot = acceptedPathRecoverySnapshot(1, tx.request, clock.Now());
    tx.snapshot.Attempt = attempt;
    return tx;
  }
  RecoverySnapshot Execute(pathRecoveryTransaction& tx) { return recovery->execute(Ctx(), tx); }
  // Picks out the log lines that carry the inner causes, which the public snapshot does not show
  // beyond its stage and code.
  std::vector<std::string> CauseLines() {
    std::vector<std::string> out;
    for (const auto& m : logs.Messages()) {
      if (m.starts_with("network_recovery_cause ")) out.push_back(m);
    }
    return out;
  }

  // Kept by the fixture as well as by the manager, so that a test can still queue answers after
  // the manager is built.
  std::shared_ptr<FakeCorePath> core = std::make_shared<FakeCorePath>();
  std::optional<PathRecoveryProbe> recovery;
};

// The probe holds the mutation slot during the whole call and the token has ended already, so the
// attempt cannot get past the wait. Attempt 3 must survive into the outcome, and the Core must not
// have been called.
TEST_F(PathRecoveryAttempt, ATokenThatEndsWhileWaitingForTheSlotFailsAsCanceled) {
  ProtectWithCore();
  ASSERT_TRUE(probe->acquire(Ctx()).has_value());
  auto [ctx, cancel] = base::WithCancel(Ctx());
  cancel();
  pathRecoveryTransaction tx = Transaction(3);
  const RecoverySnapshot outcome = recovery->execute(ctx, tx);
  probe->release();
  EXPECT_EQ(outcome.State, "failed");
  EXPECT_EQ(outcome.LastErrorCode, "recovery_canceled");
  EXPECT_EQ(outcome.Stage, "failed");
  EXPECT_EQ(outcome.Attempt, 3);
  EXPECT_EQ(core->Calls(), 0u);
}

// Up is never called, so protection is not desired. The attempt must stop right after taking the
// slot and keep the error code of the attempt before it.
TEST_F(PathRecoveryAttempt, ProtectionNotWantedIsIgnoredWithoutTouchingCoreDNSOrBarrier) {
  BuildWithCore();
  pathRecoveryTransaction tx = Transaction(2);
  tx.snapshot.LastErrorCode = "network_unavailable";
  const RecoverySnapshot outcome = Execute(tx);
  EXPECT_EQ(outcome.State, "ignored");
  EXPECT_EQ(outcome.Stage, "off");
  EXPECT_EQ(outcome.LastErrorCode, "network_unavailable") << "the attempt before it failed so";
  EXPECT_EQ(core->Calls(), 0u);
  EXPECT_THAT(calls.Calls(), IsEmpty());
}

// Protection is up but no path client was given, so the check after the desired state decides the
// outcome.
TEST_F(PathRecoveryAttempt, WithoutACorePathClientTheRecoveryIsUnavailable) {
  ProtectWithCore(false);
  pathRecoveryTransaction tx = Transaction();
  const RecoverySnapshot outcome = Execute(tx);
  EXPECT_EQ(outcome.State, "failed");
  EXPECT_EQ(outcome.LastErrorCode, "recovery_unavailable");
  EXPECT_EQ(outcome.Stage, "failed");
}

// Covers both ways a Core can fail. The first answer is an error whose typed detail supplies the
// code, beside a known stage. The second is a well-formed "blocked" answer with the unknown stage
// "made_up" and code "odd", which come out as "failed" and "recovery_failed".
TEST_F(PathRecoveryAttempt, TheCoresFailureShowsItsPublicStageAndCode) {
  ProtectWithCore();
  base::Error refused("underlay_rebind_failed: ");
  refused.WithDetail(coreapi::PathRecoveryError{.Code = "underlay_rebind_failed"});
  core->Push({.result = {.snapshot = {.State = "blocked", .Stage = "rebind_underlay", .Attempt = 2},
                         .err = base::Fail(refused)}});
  core->Push({.result = {.snapshot = {.State = "blocked", .Stage = "made_up", .LastErrorCode = "odd"}}});
  pathRecoveryTransaction tx = Transaction();
  const RecoverySnapshot failed = Execute(tx);
  EXPECT_EQ(failed.Stage, "rebind_underlay");
  EXPECT_EQ(failed.LastErrorCode, "underlay_rebind_failed");
  EXPECT_EQ(failed.Attempt, 2);
  const RecoverySnapshot blocked = Execute(tx);
  EXPECT_EQ(blocked.State, "failed");
  EXPECT_EQ(blocked.Stage, "failed");
  EXPECT_EQ(blocked.LastErrorCode, "recovery_failed");
  // The Core receives the request unchanged, reason and generation included.
  EXPECT_EQ(core->requests[0], tx.request);
  EXPECT_EQ(manager->Status().ProtectionState, "protected") << "a Core failure leaves protection alone";
}

// Follows a duty through its life. The failed takeover puts up a barrier and the transaction
// adopts its credential; the second attempt proves that barrier, releases it, publishes protection
// and clears the duty.
TEST_F(PathRecoveryAttempt, AFailedDNSTakeoverArmsTheDutyAndTheNextAttemptCommitsProtection) {
  ProtectWithCore();
  dns->ensure.push_back(DNSResult{.status = DNSStatus{.State = "unmanaged"},
                                  .result = base::Fail(base::Error("networksetup failed"))});
  pathRecoveryTransaction tx = Transaction();
  const RecoverySnapshot failed = Execute(tx);
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Stage, "verify");
  EXPECT_EQ(failed.LastErrorCode, "dns_takeover_failed");
  EXPECT_TRUE(tx.needsProtectionCommit);
  EXPECT_EQ(tx.protectionErrorCode, "dns_takeover_failed");
  EXPECT_NE(tx.protectionBarrierCredential, 0u);
  EXPECT_EQ(tx.protectionBarrierCredential, probe->credential()) << "the barrier the failure put up";
  const guardianapi::Status attention = manager->Status();
  EXPECT_EQ(attention.LastError, "dns_takeover_failed");
  EXPECT_EQ(attention.ProtectionState, "blocked") << "behind the barrier";
  EXPECT_TRUE(barrier->Standing());
  // The gap after the first colon is the empty detail of the failure; the joined cause follows it.
  EXPECT_THAT(CauseLines(), Contains(HasSubstr("error_code=dns_takeover_failed err=dns_takeover_failed: ; "
                                               "take over DNS: networksetup failed")));

  calls.Clear();
  // The one scripted DNS failure is used up, so this attempt gets past the DNS step and reaches
  // the commit.
  const RecoverySnapshot committed = Execute(tx);
  EXPECT_EQ(committed.State, "succeeded");
  EXPECT_EQ(committed.LastErrorCode, "");
  const guardianapi::Status protectedAgain = manager->Status();
  EXPECT_EQ(protectedAgain.ProtectionState, "protected");
  EXPECT_EQ(protectedAgain.Phase, "committed");
  EXPECT_EQ(protectedAgain.CorePID, 100);
  EXPECT_EQ(protectedAgain.LastError, "");
  EXPECT_FALSE(barrier->Standing()) << "handed to the Core";
  EXPECT_EQ(calls.Count("barrier.Release"), 1u);
  EXPECT_FALSE(tx.needsProtectionCommit);
  EXPECT_EQ(tx.protectionBarrierCredential, 0u);
  EXPECT_EQ(tx.protectionErrorCode, "");
}

// The duty names a credential seven above the current generation, so it cannot be current. The
// attempt drops it and succeeds without touching a barrier, leaving the committed status as it
// was.
TEST_F(PathRecoveryAttempt, ADutyWhoseBarrierWasReplacedMeanwhileIsDropped) {
  ProtectWithCore();
  pathRecoveryTransaction tx = Transaction();
  tx.needsProtectionCommit = true;
  tx.protectionErrorCode = "dns_verification_failed";
  tx.protectionBarrierCredential = probe->generation() + 7;  // no barrier of the Guardian's has it
  const RecoverySnapshot outcome = Execute(tx);
  EXPECT_EQ(outcome.State, "succeeded");
  EXPECT_FALSE(tx.needsProtectionCommit);
  EXPECT_EQ(tx.protectionBarrierCredential, 0u);
  EXPECT_EQ(calls.Count("barrier."), 0u) << "nothing committed";
  EXPECT_EQ(manager->Status().Phase, "committed");
}

// A zero credential skips the stale check and fails in the proof. The reported code is still the
// one that armed the duty; the missing barrier is named in the cause line.
TEST_F(PathRecoveryAttempt, ADutyWithoutACredentialFailsAtVerifyNamingTheMissingBarrier) {
  ProtectWithCore();
  pathRecoveryTransaction tx = Transaction();
  tx.needsProtectionCommit = true;
  tx.protectionErrorCode = "dns_takeover_failed";
  const RecoverySnapshot outcome = Execute(tx);
  EXPECT_EQ(outcome.State, "failed");
  EXPECT_EQ(outcome.Stage, "verify");
  EXPECT_EQ(outcome.LastErrorCode, "dns_takeover_failed");
  EXPECT_THAT(CauseLines(), Contains(HasSubstr("path recovery does not own the pending protection barrier")));
  EXPECT_TRUE(tx.needsProtectionCommit) << "the duty stays for the next attempt";
}

// Ownership is still current, but a proof other than installed forces a new installation before
// the release.
TEST_F(PathRecoveryAttempt, AnUnprovenBarrierIsInstalledAgainBeforeItIsHandedToTheCore) {
  ProtectWithCore();
  dns->ensure.push_back(DNSResult{.status = DNSStatus{.State = "unmanaged"},
                                  .result = base::Fail(base::Error("networksetup failed"))});
  pathRecoveryTransaction tx = Transaction();
  Execute(tx);
  ASSERT_EQ(probe->proof(), 2) << "installed";
  // A release that failed leaves the barrier unproven: the next attempt installs it again.
  probe->setProof(3);
  calls.Clear();
  const RecoverySnapshot outcome = Execute(tx);
  EXPECT_EQ(outcome.State, "succeeded");
  EXPECT_EQ(calls.Count("barrier.Install"), 1u);
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
}

// The reinstallation itself fails. The snapshot keeps "dns_takeover_failed", the code that armed
// the duty, while the routing error appears only among the causes.
TEST_F(PathRecoveryAttempt, AFailedBarrierProofLeavesNeedsAttentionAndKeepsTheNewestCredential) {
  ProtectWithCore();
  dns->ensure.push_back(DNSResult{.status = DNSStatus{.State = "unmanaged"},
                                  .result = base::Fail(base::Error("networksetup failed"))});
  pathRecoveryTransaction tx = Transaction();
  Execute(tx);
  probe->setProof(3);
  barrier->install_results.push_back(base::Fail(base::Error("route: permission denied")));
  const RecoverySnapshot outcome = Execute(tx);
  EXPECT_EQ(outcome.State, "failed");
  EXPECT_EQ(outcome.Stage, "verify");
  EXPECT_EQ(outcome.LastErrorCode, "dns_takeover_failed");
  // Holds even though the installation failed, because the credential is copied before its result
  // is checked.
  EXPECT_EQ(tx.protectionBarrierCredential, probe->credential());
  EXPECT_EQ(manager->Status().Phase, "needs_attention");
  EXPECT_THAT(CauseLines(), Contains(HasSubstr("prove path recovery barrier: route: permission denied")));
}

// Drives two recoveries through the scheduler, the first blocked by the Core and the second on the
// fake's default success, and collects the states seen at the announcements.
TEST_F(PathRecoveryAttempt, EveryChangeOfTheShownRecoveryIsAnnouncedToTheStatus) {
  ProtectWithCore();
  std::mutex mu;
  std::vector<std::string> announced;
  manager->OnStatusPublished([&] {
    // The state is read before the test's own mutex is taken, so no call into the manager runs
    // under that lock. Repeated states are collapsed, since a status can be announced without a
    // change in the recovery.
    const std::string state = manager->CurrentPathRecovery().State;
    std::lock_guard lock(mu);
    if (announced.empty() || announced.back() != state) announced.push_back(state);
  });
  core->Push({.result = {.snapshot = {.State = "blocked", .Stage = "transport_health",
                                      .LastErrorCode = "transport_unavailable"}}});
  ASSERT_TRUE(manager->RequestPathRecovery({.Reason = "manual"}).has_value());
  const auto last = [&] {
    std::lock_guard lock(mu);
    return announced.empty() ? std::string() : announced.back();
  };
  // Polls for at most 5000 steps of 1 ms, about five seconds or a little more; running out is
  // noticed by the checks that follow.
  for (int i = 0; i < 5000 && last() != "failed"; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(manager->RequestPathRecovery({.Reason = "manual"}).has_value());
  for (int i = 0; i < 5000 && last() != "succeeded"; ++i) std::this_thread::sleep_for(1ms);
  // Removed before the locals captured by reference go out of scope.
  manager->OnStatusPublished({});
  std::lock_guard lock(mu);
  // A state may pass before the announcement reads it; the ends of both are always announced.
  const auto failed = std::find(announced.begin(), announced.end(), "failed");
  EXPECT_NE(failed, announced.end()) << ::testing::PrintToString(announced);
  EXPECT_EQ(announced.back(), "succeeded") << ::testing::PrintToString(announced);
}

// Retires two failed recoveries in turn, one through an observation and one through the Core's
// proof, and tells them apart by the reason in the log.
TEST_F(PathRecoveryAttempt, AFailedRecoveryIsRetiredByAProtectingObservationOrTheCoresProof) {
  ProtectWithCore();
  // Queues one blocked answer, requests a manual recovery and waits until its failure is shown.
  // The checks on state and code make sure that later steps start from the intended failure.
  const auto fails = [&] {
    core->Push({.result = {.snapshot = {.State = "blocked", .Stage = "transport_health",
                                        .LastErrorCode = "transport_unavailable"}}});
    ASSERT_TRUE(manager->RequestPathRecovery({.Reason = "manual"}).has_value());
    for (int i = 0; i < 5000 && manager->CurrentPathRecovery().State != "failed"; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(manager->CurrentPathRecovery().State, "failed");
    ASSERT_EQ(manager->CurrentPathRecovery().LastErrorCode, "transport_unavailable");
  };
  fails();
  auto port = manager->ReconcilePortForLoop();
  observe::ObservedState observed;
  // TunnelHealthy is left unset at first, so four of the five facts hold and the failed recovery
  // must stay.
  observed.CaptureOK = observed.DNSManaged = observed.CoreSocket = tristate::Tristate::True;
  observed.BarrierPresent = tristate::Tristate::False;
  // A failed snapshot does not by itself show that the scheduler has finished, so the test waits
  // until it is no longer busy before it tries to retire anything.
  for (int i = 0; i < 5000 && port->PathRecoveryBusy(); ++i) std::this_thread::sleep_for(1ms);
  port->RetireContradictedPathRecovery(observed);
  EXPECT_EQ(manager->CurrentPathRecovery().State, "failed") << "the tunnel was not seen healthy";
  observed.TunnelHealthy = tristate::Tristate::True;
  port->RetireContradictedPathRecovery(observed);
  EXPECT_EQ(manager->CurrentPathRecovery().State, "idle");
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("guardian_path_recovery_retired id=recovery-1 stage=transport_health "
                                                  "error_code=transport_unavailable attempt=1 reason=observed_protected")));
  // A second failure is needed because the first was already retired to idle; it gets the id
  // recovery-2.
  fails();
  for (int i = 0; i < 5000 && port->PathRecoveryBusy(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(manager->RetireSupersededPathRecovery());
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("id=recovery-2 stage=transport_health "
                                                  "error_code=transport_unavailable attempt=1 reason=core_verified")));
  // Counted under the reporter's lock and polled below, since an incident may be filed after the
  // failed state is already visible. Retiring a recovery must not remove its incident: two
  // failures leave two records.
  const auto filed = [&] {
    std::lock_guard lock(reporter->mu);
    return std::count(reporter->records.begin(), reporter->records.end(),
                      "recovery:transport_health:transport_unavailable");
  };
  for (int i = 0; i < 5000 && filed() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(filed(), 2) << "one incident for each failed manual recovery";
}

}  // namespace
}  // namespace trelm::guardian::testing
