/*
 * Runs whole updates through the manager, over scripted fakes and a real store in a private
 * folder, and checks what each way out leaves behind. The table tests rebuild a protected manager
 * with Reset, script one failure, run the update, condense the outcome into a Left and compare it
 * with the expected one. The scripted answers are used up in call order, so their position decides
 * which step fails. Further tests cover refusals before the hand-over and the two slots that keep
 * updates and other changes apart.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "guardian/contract/errors.h"
#include "guardian/manager/update_fakes.h"

namespace trelm::guardian::testing {
namespace {

using std::chrono::milliseconds;

// What an update left behind: its outcome, the journal, the published status, the barrier
// and the Core that protects.
struct Left {
  // The defaults describe an update that closed without an error, with no journal and no barrier
  // left, so a table row names just what differs from that.
  std::string code = "ok";
  // Taken from the error, so it stays empty when a rollback succeeds, even if the new Core had
  // recorded a code.
  std::string start_failure;
  std::string result_phase;
  bool activated = false;
  bool rolled_back = false;
  std::string journal = "none";
  std::string phase;
  std::string protection;
  bool barrier = false;
  // The PID the manager has on record: 100 is the Core before the update, and 0 means that none is
  // recorded.
  std::int64_t core = 0;
};

class UpdateHandoverTest : public UpdateFixture {
 public:
  Left Observe(const UpdateOutcome& outcome) {
    // The published status is read besides the result, because the two come to the caller by
    // different routes and a row has to pin down both.
    const guardianapi::Status status = manager->Status();
    return Left{.code = CodeOf(outcome.status),
                .start_failure = StartFailureOf(outcome.status),
                .result_phase = outcome.result.Phase,
                .activated = outcome.result.CoreActivated,
                .rolled_back = outcome.result.RolledBack,
                .journal = JournalState(),
                .phase = status.Phase,
                .protection = status.ProtectionState,
                .barrier = barrier->Standing(),
                .core = probe->current().PID};
  }
  // Compares field by field without stopping, so one failing row shows everything that differs.
  void ExpectLeft(const Left& got, const Left& want) {
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.start_failure, want.start_failure);
    EXPECT_EQ(got.result_phase, want.result_phase);
    EXPECT_EQ(got.activated, want.activated);
    EXPECT_EQ(got.rolled_back, want.rolled_back);
    EXPECT_EQ(got.journal, want.journal);
    EXPECT_EQ(got.phase, want.phase);
    EXPECT_EQ(got.protection, want.protection);
    EXPECT_EQ(got.barrier, want.barrier);
    EXPECT_EQ(got.core, want.core);
  }
  // A fresh protected manager for the next case of a table.
  void Reset() {
    // Runs first, while the fakes that the old manager was built on are still in place.
    TearDown();
    calls.Clear();
    runner = std::make_shared<FakeRunner>(calls);
    health = std::make_shared<FakeHealth>();
    barrier = std::make_shared<FakeBarrier>(calls);
    dns = std::make_shared<FakeDNS>(calls);
    reporter = std::make_shared<FakeReporter>();
    barrier_lookup.reset();
    gateway = kGateway;
    // The preparer and its script are kept from row to row, so answers that a row left unused must
    // be cleared or they would fail the next one.
    script.activate.clear();
    script.bind.clear();
    script.commit.clear();
    script.restore.clear();
    script.protocol = 1;
    preparer->prepare.clear();
    preparer->during_prepare = nullptr;
    // Goes through the real store, because the previous row may have set fail_clear. The new store
    // after it starts with its write counter at 0 and no scripted failures.
    ASSERT_TRUE(updateStore->real().ClearTransaction());
    updateStore = std::make_shared<ScriptedUpdateStore>(StorePaths());
    // What a case put in place of the staged package goes, links included.
    std::filesystem::remove_all(StagingOf());
    // An ASSERT inside a helper returns from that helper alone; this wrapper makes a failed setup
    // end Reset as well.
    ASSERT_NO_FATAL_FAILURE(ProtectForUpdate());
    // Starts are handed out in order. If the new Core gets as far as starting, it is 101 and a
    // rollback brings the previous version back as 102; if the update fails earlier, the rollback
    // takes 101. The PID in a row thus shows how far the hand-over came.
    runner->starts = {CoreProcess(101), CoreProcess(102)};
  }
};

TEST_F(UpdateHandoverTest, CommittedUpdateHandsProtectionToTheNewCore) {
  ASSERT_NO_FATAL_FAILURE(ProtectForUpdate());
  // One start is enough: it goes to the new Core, and no rollback may ask for another.
  runner->starts.push_back(CoreProcess(101));
  UpdateOutcome outcome = RunUpdate();
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.result, (guardianapi::UpdateResult{.FromVersion = kCoreVersion,
                                                       .ToVersion = kToVersion,
                                                       .Phase = "committed",
                                                       .CoreActivated = true,
                                                       .RolledBack = false,
                                                       .ProtectionState = "protected",
                                                       .CoreStartFailure = ""}));
  const guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.Phase, "committed");
  EXPECT_EQ(status.CorePID, 101);
  EXPECT_EQ(status.CoreVersion, kToVersion);
  EXPECT_EQ(probe->coreVersion(), kToVersion);
  EXPECT_EQ(JournalState(), "none");
  ASSERT_TRUE(LastReceipt());
  EXPECT_EQ(LastReceipt()->Outcome, "committed");
  EXPECT_FALSE(barrier->Standing());
  // The barrier bound into the descriptor: today's gateway and the running Core's servers.
  ASSERT_TRUE(script.bound);
  EXPECT_EQ(script.bound->Gateway, kGateway);
  // The servers come from the health answer of the Core that was running before the update.
  EXPECT_EQ(script.bound->ServerBypass, std::vector<std::string>{"203.0.113.10/32"});
  EXPECT_TRUE(script.bound->BlockIPv6);
  // The journal comes before the barrier, the barrier before the stop, the swap after it.
  std::vector<std::string> order;
  // Reduces the log to the steps whose order matters. Other calls are skipped, while a step made
  // twice would appear twice and break the comparison.
  for (const auto& call : calls.Calls()) {
    for (const char* step : {"preparer.Prepare", "update.Bind", "barrier.Install", "runner.Stop 100", "update.Activate",
                             "runner.SetExecutable /runtime/v0.5.22/trelm", "runner.Start", "barrier.Release",
                             "update.Commit"}) {
      // Compared by prefix, since some entries carry arguments; the Prepare entry, for instance,
      // goes on with the package's bytes.
      if (call.starts_with(step)) order.push_back(step);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"preparer.Prepare", "update.Bind", "barrier.Install", "runner.Stop 100",
                                             "update.Activate", "runner.SetExecutable /runtime/v0.5.22/trelm",
                                             "runner.Start", "barrier.Release", "update.Commit"}));
  EXPECT_TRUE(probe->updateSlotFree());
  // The elapsed time is 0s because the fake clock does not move during the preparation.
  EXPECT_NE(logs.Text().find("guardian_update_prepared to=v0.5.22 elapsed=0s ok=true"), std::string::npos);
  EXPECT_NE(logs.Text().find("guardian_update_handover_begin to=v0.5.22 handover_budget=1m0s"), std::string::npos);
}

TEST_F(UpdateHandoverTest, EachFailurePointLeavesWhatTheHandoverPromises) {
  struct Case {
    std::string name;
    std::function<void(UpdateHandoverTest&)> arrange;
    Left left;
  };
  // The phase is the same wherever the update stops. Whether the barrier stands and which Core is
  // on record tell the stops apart.
  const std::string failed = "needs_attention";
  // The numbers in failing_saves follow the hand-over's writes: 1 prepared, 2 the barrier intent,
  // 3 barrier_active, 4 activating, 5 committed. Up to the stop of Core 100 a failure leaves that
  // Core on record. After it a failure rolls back, unless a Core may still run that could not be
  // stopped. Once the new Core is accepted, failures keep it and report it as activated.
  const std::vector<Case> cases = {
      {"first journal write", [](UpdateHandoverTest& t) { t.updateStore->failing_saves = {1}; },
       {.code = "update_journal_failed", .result_phase = "committed", .journal = "none", .phase = "committed",
        .protection = "protected", .core = 100}},
      {"second journal write", [](UpdateHandoverTest& t) { t.updateStore->failing_saves = {2}; },
       {.code = "update_journal_failed", .result_phase = "committed", .journal = "prepared", .phase = "committed",
        .protection = "protected", .core = 100}},
      {"barrier install",
       [](UpdateHandoverTest& t) { t.barrier->install_results.push_back(base::Fail(base::Error("route add"))); },
       {.code = "barrier_install_failed", .result_phase = failed,
        .journal = "needs_attention+intent/barrier_install_failed",
        .phase = failed, .protection = "needs_attention", .core = 100}},
      {"barrier_active journal write", [](UpdateHandoverTest& t) { t.updateStore->failing_saves = {3}; },
       {.code = "update_journal_failed", .result_phase = failed, .journal = "prepared+intent", .phase = failed,
        .protection = "blocked", .barrier = true, .core = 100}},
      {"old Core stop",
       [](UpdateHandoverTest& t) { t.runner->stop_results.push_back(base::Fail(base::Error("still running"))); },
       {.code = "old_core_stop_failed", .result_phase = failed, .journal = "needs_attention/old_core_stop_failed",
        .phase = failed, .protection = "blocked", .barrier = true, .core = 100}},
      {"bypass routes",
       [](UpdateHandoverTest& t) { t.barrier->reassert_results.push_back(base::Fail(base::Error("route change"))); },
       {.result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back", .protection = "protected",
        .core = 101}},
      {"activating journal write", [](UpdateHandoverTest& t) { t.updateStore->failing_saves = {4}; },
       {.result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back", .protection = "protected",
        .core = 101}},
      {"activation",
       [](UpdateHandoverTest& t) { t.script.activate.push_back(base::Fail(base::Error("rename"))); },
       {.result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back", .protection = "protected",
        .core = 101}},
      {"Core executable",
       [](UpdateHandoverTest& t) { t.runner->set_executable_results.push_back(base::Fail(base::Error("relative"))); },
       {.result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back", .protection = "protected",
        .core = 101}},
      {"new Core start",
       [](UpdateHandoverTest& t) { t.runner->starts = {base::Fail(base::Error("exec")), CoreProcess(102)}; },
       {.result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back", .protection = "protected",
        .core = 102}},
      {"new Core ownership uncertain",
       [](UpdateHandoverTest& t) { t.runner->starts = {base::Fail(OwnershipUncertain(CoreProcess(101)))}; },
       {.code = "core_ownership_uncertain", .result_phase = failed,
        .journal = "needs_attention/core_ownership_uncertain", .phase = failed, .protection = "blocked",
        .barrier = true, .core = 101}},
      {"new Core unhealthy after its start-failure record",
       [](UpdateHandoverTest& t) {
         t.runner->start_failure_code = "tunnel_unreachable";
         // The first answer goes to the refresh of running Core 100 during admission, the second
         // to the wait for the new Core. Without the first entry the update would be refused
         // before the hand-over began.
         t.health->results = {{HealthyState(100), base::Ok()},
                              {coreapi::RuntimeState{}, base::Fail(base::Error("exited"))}};
       },
       {.start_failure = "", .result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back",
        .protection = "protected", .core = 102}},
      {"new Core of another version",
       [](UpdateHandoverTest& t) {
         // Healthy and with the expected PID, but v0.5.99 is not the v0.5.22 asked for, so the
         // Core is stopped and the update rolls back.
         t.health->results = {{HealthyState(100), base::Ok()}, {HealthyState(101, "v0.5.99"), base::Ok()}};
       },
       {.result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back", .protection = "protected",
        .core = 102}},
      {"new Core DNS takeover",
       [](UpdateHandoverTest& t) {
         // Core 100 took over DNS during the setup, so this answer meets the new Core. The
         // rollback's own takeover finds the queue empty and succeeds, yet the update still
         // returns the DNS failure.
         t.dns->ensure.push_back(DNSResult{.status = {.State = "unmanaged"}, .result = base::Fail(base::Error("scutil"))});
       },
       {.code = "dns_takeover_failed", .result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back",
        .protection = "protected", .core = 102}},
      {"new Core DNS takeover and its cleanup",
       [](UpdateHandoverTest& t) {
         t.dns->ensure.push_back(DNSResult{.status = {.State = "unmanaged"}, .result = base::Fail(base::Error("scutil"))});
         // The first answer is for stopping Core 100, the second for the cleanup of Core 101. As
         // 101 may still run, no rollback starts and its PID stays on record.
         t.runner->stop_results = {base::Ok(), base::Fail(base::Error("still running"))};
       },
       {.code = "dns_takeover_failed", .result_phase = failed, .journal = "needs_attention/dns_takeover_failed",
        .phase = failed, .protection = "blocked", .barrier = true, .core = 101}},
      {"committed journal write", [](UpdateHandoverTest& t) { t.updateStore->failing_saves = {5}; },
       {.code = "update_journal_failed", .result_phase = failed, .activated = true, .journal = "activating",
        .phase = failed, .protection = "blocked", .barrier = true, .core = 101}},
      {"barrier hand-over",
       [](UpdateHandoverTest& t) { t.barrier->release_results.push_back(base::Fail(base::Error("route delete"))); },
       {.code = "barrier_remove_failed", .result_phase = failed, .activated = true, .journal = "committed",
        .phase = failed, .protection = "needs_attention", .barrier = true, .core = 101}},
      {"protected status",
       [](UpdateHandoverTest& t) { t.barrier_lookup = tristate::Tristate::True; },
       {.code = "dns_verification_failed", .result_phase = failed, .activated = true, .journal = "committed",
        .phase = failed, .protection = "blocked", .barrier = true, .core = 101}},
      {"receipt", [](UpdateHandoverTest& t) { t.updateStore->fail_receipt = true; },
       {.code = "update_receipt_failed", .result_phase = "committed", .activated = true, .journal = "committed",
        .phase = "committed", .protection = "protected", .core = 101}},
      {"journal removal", [](UpdateHandoverTest& t) { t.updateStore->fail_clear = true; },
       {.code = "update_journal_cleanup_failed", .result_phase = "committed", .activated = true,
        .journal = "committed", .phase = "committed", .protection = "protected", .core = 101}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this check a failed setup would go on into the update and report misleading
    // differences.
    ASSERT_NO_FATAL_FAILURE(Reset());
    c.arrange(*this);
    UpdateOutcome outcome = RunUpdate();
    ExpectLeft(Observe(outcome), c.left);
    // The update slot has to come free after a failure too, or the next update would wait for it
    // in vain.
    EXPECT_TRUE(probe->updateSlotFree());
  }
}

// A rollback the new Core's failed start caused succeeds with the Core's own failure code.
TEST_F(UpdateHandoverTest, RollbackAfterAFailedStartCarriesTheCoreFailure) {
  ASSERT_NO_FATAL_FAILURE(ProtectForUpdate());
  // 101 is the new Core that fails its health check, 102 the previous version started again by the
  // rollback.
  runner->starts = {CoreProcess(101), CoreProcess(102)};
  runner->start_failure_code = "tunnel_unreachable";
  // Again the first answer serves the refresh of Core 100; the failure is for Core 101, and Core
  // 102 gets the fake's default answer.
  health->results = {{HealthyState(100), base::Ok()}, {coreapi::RuntimeState{}, base::Fail(base::Error("exited"))}};
  UpdateOutcome outcome = RunUpdate();
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.result.Phase, "rolled_back");
  // The status is ok, so the result is where the caller learns why the new Core did not come up.
  EXPECT_EQ(outcome.result.CoreStartFailure, "tunnel_unreachable");
  EXPECT_TRUE(outcome.result.RolledBack);
  EXPECT_FALSE(outcome.result.CoreActivated);
  const guardianapi::Status status = manager->Status();
  // The published status keeps the cause of the rollback, although the update itself returned no
  // error.
  EXPECT_EQ(status.LastError, "new_core_health_failed");
  EXPECT_EQ(status.CoreVersion, kCoreVersion);
  EXPECT_EQ(probe->coreVersion(), kCoreVersion);
  ASSERT_TRUE(LastReceipt());
  EXPECT_EQ(LastReceipt()->Outcome, "rolled_back");
  // The incident is recorded once, not once per step of the rollback.
  EXPECT_EQ(std::count(reporter->records.begin(), reporter->records.end(), "update:rolled_back"), 1);
  // Back on the previous executable before the previous Core starts.
  EXPECT_EQ(calls.Count("runner.SetExecutable /runtime/v0.5.21/trelm"), 1u);
  EXPECT_EQ(calls.Count("update.Restore"), 1u);
}

TEST_F(UpdateHandoverTest, EachRollbackStepLeavesWhatTheRollbackPromises) {
  struct Case {
    std::string name;
    std::function<void(UpdateHandoverTest&)> arrange;
    Left left;
  };
  const std::string failed = "needs_attention";
  // Each row fails at activation first, the point where the previous Core is stopped and the new
  // one has not started. What the rollback then does is the same in each row up to the step that
  // the row breaks.
  auto activation_fails = [](UpdateHandoverTest& t) { t.script.activate.push_back(base::Fail(base::Error("rename"))); };
  // Four writes precede the rollback, so write 5 is rolling_back. Write 6 is rolled_back, or
  // needs_attention if write 5 failed, which is why {5, 6} leaves "activating" on disk. Activation
  // fails ahead of the hand-over's SetExecutable, so the first scripted executable answer meets
  // the rollback, while the first bypass answer is still used by the hand-over.
  const std::vector<Case> cases = {
      {"rolling_back journal write", [](UpdateHandoverTest& t) { t.updateStore->failing_saves = {5}; },
       {.code = "update_journal_failed", .result_phase = failed, .journal = "needs_attention/update_journal_failed",
        .phase = failed, .protection = "blocked", .barrier = true}},
      {"rolling_back and needs_attention journal writes",
       [](UpdateHandoverTest& t) { t.updateStore->failing_saves = {5, 6}; },
       {.code = "update_journal_failed", .result_phase = failed, .journal = "activating", .phase = failed,
        .protection = "blocked", .barrier = true}},
      {"restore", [](UpdateHandoverTest& t) { t.script.restore.push_back(base::Fail(base::Error("snapshot"))); },
       {.code = "update_restore_failed", .result_phase = failed, .journal = "needs_attention/update_restore_failed",
        .phase = failed, .protection = "blocked", .barrier = true}},
      {"previous executable",
       [](UpdateHandoverTest& t) { t.runner->set_executable_results = {base::Fail(base::Error("gone"))}; },
       {.code = "update_restore_failed", .result_phase = failed, .activated = true,
        .journal = "needs_attention/update_restore_failed", .phase = failed, .protection = "blocked",
        .barrier = true}},
      {"bypass routes",
       [](UpdateHandoverTest& t) { t.barrier->reassert_results = {base::Ok(), base::Fail(base::Error("route"))}; },
       {.code = "barrier_reassert_failed", .result_phase = failed,
        .journal = "needs_attention/barrier_reassert_failed", .phase = failed, .protection = "blocked",
        .barrier = true}},
      {"previous Core start",
       [](UpdateHandoverTest& t) {
         t.runner->start_failure_code = "tunnel_handshake_failed";
         // The new Core never starts in this table, so the failed answer after the refresh of Core
         // 100 meets the previous Core. It is then stopped, which leaves no Core on record.
         t.health->results = {{HealthyState(100), base::Ok()},
                              {coreapi::RuntimeState{}, base::Fail(base::Error("exited"))}};
       },
       {.code = "previous_core_health_failed", .start_failure = "tunnel_handshake_failed", .result_phase = failed,
        .journal = "needs_attention/previous_core_health_failed", .phase = failed, .protection = "blocked",
        .barrier = true}},
      {"previous Core DNS takeover",
       [](UpdateHandoverTest& t) {
         // Here the previous Core is the first to ask for DNS after the setup. It stays on record
         // as 101 behind the barrier.
         t.dns->ensure.push_back(DNSResult{.status = {.State = "unmanaged"}, .result = base::Fail(base::Error("scutil"))});
       },
       {.code = "dns_takeover_failed", .result_phase = failed, .journal = "needs_attention/dns_takeover_failed",
        .phase = failed, .protection = "blocked", .barrier = true, .core = 101}},
      {"rolled_back journal write", [](UpdateHandoverTest& t) { t.updateStore->failing_saves = {6}; },
       {.code = "update_journal_failed", .result_phase = failed, .journal = "needs_attention/update_journal_failed",
        .phase = failed, .protection = "blocked", .barrier = true, .core = 101}},
      {"barrier hand-over",
       [](UpdateHandoverTest& t) { t.barrier->release_results.push_back(base::Fail(base::Error("route delete"))); },
       {.code = "barrier_remove_failed", .result_phase = failed, .rolled_back = true,
        .journal = "rolled_back/update_activate_failed", .phase = failed, .protection = "needs_attention",
        .barrier = true, .core = 101}},
      {"protected status", [](UpdateHandoverTest& t) { t.barrier_lookup = tristate::Tristate::True; },
       {.code = "dns_verification_failed", .result_phase = failed, .rolled_back = true,
        .journal = "rolled_back/update_activate_failed", .phase = failed, .protection = "blocked", .barrier = true,
        .core = 101}},
      {"receipt", [](UpdateHandoverTest& t) { t.updateStore->fail_receipt = true; },
       {.code = "update_receipt_failed", .result_phase = "rolled_back", .rolled_back = true,
        .journal = "rolled_back/update_activate_failed", .phase = "rolled_back", .protection = "protected",
        .core = 101}},
      {"nothing", [](UpdateHandoverTest&) {},
       {.result_phase = "rolled_back", .rolled_back = true, .phase = "rolled_back", .protection = "protected",
        .core = 101}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reset());
    // Queued before the row's own arrangement, which adds a second failure to the one at
    // activation.
    activation_fails(*this);
    c.arrange(*this);
    UpdateOutcome outcome = RunUpdate();
    ExpectLeft(Observe(outcome), c.left);
    if (outcome.status) {
      // After a successful rollback the status still names the failed activation, while the
      // version is the previous one again.
      EXPECT_EQ(manager->Status().LastError, "update_activate_failed");
      EXPECT_EQ(manager->Status().CoreVersion, kCoreVersion);
    }
  }
}

// Every refusal before the hand-over, in the order the checks run; the prepared update is
// discarded on every way out once it exists, and protection is never touched.
TEST_F(UpdateHandoverTest, AdmissionRefusesInOrder) {
  struct Case {
    std::string name;
    std::function<void(UpdateHandoverTest&, guardianapi::UpdateRequest&)> arrange;
    std::string code;
    // True for refusals that return a default result; the later ones fill in versions, phase and
    // protection.
    bool empty_result;
    // Whether the preparer was reached, which separates the checks before the preparation from
    // those after it.
    bool prepared;
    // Whether the prepared update was discarded through Commit. A preparation that fails has
    // produced nothing to discard, so that row has prepared without discarded.
    bool discarded;
  };
  const std::vector<Case> cases = {
      {"invalid request", [](UpdateHandoverTest&, guardianapi::UpdateRequest& r) { r.TransactionID = "../x"; },
       "update_metadata_invalid", true, false, false},
      {"startup recovery incomplete",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) { t.probe->setRecoveryBlocked(true); },
       "guardian startup recovery incomplete", true, false, false},
      {"update needs attention",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) { t.probe->setUpdateAttentionBlocked(true); },
       "update_needs_attention", true, false, false},
      {"another from version",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest& r) {
         r.FromVersion = "v0.5.20";
         // The package is missing too, yet the state error is expected: the versions are compared
         // before the package is looked at.
         std::filesystem::remove_all(t.StagingOf());
       },
       "update_state_invalid", false, false, false},
      {"package outside the staging folder",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest& r) { r.PackagePath = t.dir.Join("package.tgz"); },
       "update_package_path_invalid", false, false, false},
      {"package through a link",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         const std::string elsewhere = t.dir.Join("elsewhere.tgz");
         // The link's target has the right bytes and mode, so the link itself is the sole reason
         // for the refusal.
         ASSERT_TRUE(base::WriteFileAtomic(elsewhere, kPackage, {.mode = 0600}));
         const std::string package = t.StagingOf() + "/package.tgz";
         ASSERT_EQ(::unlink(package.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), package.c_str()), 0);
       },
       "update_package_path_invalid", false, false, false},
      {"transaction folder through a link",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         const std::string elsewhere = t.dir.Join("elsewhere");
         ASSERT_TRUE(base::MkdirAll(elsewhere, 0700));
         ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
         // The same proof one level up: the package behind the linked folder is a good one, and
         // the path is refused for the folder.
         ASSERT_TRUE(base::WriteFileAtomic(elsewhere + "/package.tgz", kPackage, {.mode = 0600}));
         std::filesystem::remove_all(t.StagingOf());
         ASSERT_EQ(::symlink(elsewhere.c_str(), t.StagingOf().c_str()), 0);
       },
       "update_package_path_invalid", false, false, false},
      {"the staging folder itself",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest& r) { r.PackagePath = t.StorePaths().Staging; },
       "update_package_path_invalid", false, false, false},
      {"the transaction's folder itself",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest& r) { r.PackagePath = t.StagingOf(); },
       "update_package_path_invalid", false, false, false},
      {"package readable by others",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         // Bytes and path stay correct; the read right for others is enough to refuse the package.
         ASSERT_EQ(::chmod((t.StagingOf() + "/package.tgz").c_str(), 0644), 0);
       },
       "update_package_path_invalid", false, false, false},
      {"package of another digest",
       [](UpdateHandoverTest&, guardianapi::UpdateRequest& r) { r.AssetSHA256 = std::string(64, 'a'); },
       "update_package_digest_mismatch", false, false, false},
      {"preparation",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         t.preparer->prepare.push_back(base::Fail(base::Error("disk full")));
       },
       "update_prepare_failed", false, true, false},
      {"newer Guardian protocol",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) { t.script.protocol = 2; },
       "guardian_protocol_unsupported", false, true, true},
      {"protection turned off while preparing",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         // Down can run here because the mutation slot is free during the preparation. The state
         // must therefore be checked again afterwards, and this row fails if it is not.
         t.preparer->during_prepare = [&t] { ASSERT_TRUE(t.manager->Down(t.Ctx(), {})); };
       },
       "update_state_invalid", false, true, true},
      {"running Core identity",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         // Set after Core 100 came up, so it meets the identity check that the update makes on the
         // running Core.
         t.runner->verify_result = base::Fail(base::Error("other executable"));
       },
       "update_source_identity_failed", false, true, true},
      {"runtime refresh",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         // The running Core answers with v0.5.20 although the manager protects with v0.5.21, so
         // its runtime state cannot serve as the source of the barrier.
         t.health->results = {{HealthyState(100, "v0.5.20"), base::Ok()}};
       },
       "update_runtime_refresh_failed", false, true, true},
      {"gateway discovery", [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) { t.gateway.clear(); },
       "update_gateway_discovery_failed", false, true, true},
      {"barrier plan",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         coreapi::RuntimeState odd = HealthyState(100);
         // A /24 range instead of the single /32 hosts used elsewhere; the barrier plan refuses it
         // before anything is installed.
         odd.ServerBypass = {"203.0.113.0/24"};
         t.health->results = {{odd, base::Ok()}};
       },
       "update_handoff_invalid", false, true, true},
      {"recovery descriptor",
       [](UpdateHandoverTest& t, guardianapi::UpdateRequest&) {
         t.script.bind.push_back(base::Fail(base::Error("write descriptor")));
       },
       "update_recovery_metadata_failed", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reset());
    guardianapi::UpdateRequest request = Request();
    // Runs after Reset and on a complete request, so a row can spoil the request, the fixture or
    // both.
    c.arrange(*this, request);
    const guardianapi::Status before = manager->Status();
    UpdateOutcome outcome = probe->update(Ctx(), request);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(updateErrorCode(outcome.status.error()).value_or(outcome.status.error().message()), c.code);
    if (c.empty_result) {
      EXPECT_EQ(outcome.result, guardianapi::UpdateResult{});
    } else {
      EXPECT_EQ(outcome.result.FromVersion, request.FromVersion);
      EXPECT_EQ(outcome.result.ToVersion, kToVersion);
      // Compared with the status after the update, not with the one before, because the row that
      // turns protection off changes it on the way.
      EXPECT_EQ(outcome.result.Phase, manager->Status().Phase);
      EXPECT_EQ(outcome.result.ProtectionState, manager->Status().ProtectionState);
      EXPECT_FALSE(outcome.result.CoreActivated);
    }
    EXPECT_EQ(calls.Count("preparer.Prepare"), c.prepared ? 1u : 0u);
    EXPECT_EQ(calls.Count("update.Commit"), c.discarded ? 1u : 0u);
    // The first journal write belongs to the hand-over, so a refusal must leave no journal behind.
    EXPECT_EQ(JournalState(), "none");
    // That row is left out because its own call to Down changes the protection, which the
    // comparison below would blame on the update.
    if (c.name != "protection turned off while preparing") {
      EXPECT_EQ(calls.Count("barrier.Install"), 0u);
      EXPECT_EQ(manager->Status().ProtectionState, before.ProtectionState);
      EXPECT_EQ(calls.Count("runner.Stop"), 0u);
    }
    EXPECT_TRUE(probe->updateSlotFree());
  }
}

TEST_F(UpdateHandoverTest, RefusedWithoutProtectionBeforeThePackageIsRead) {
  // Neither protection nor a staged package is set up. The state error shows that missing
  // protection is noticed before the missing package.
  BuildForUpdate();
  UpdateOutcome outcome = RunUpdate();
  EXPECT_EQ(CodeOf(outcome.status), "update_state_invalid");
  EXPECT_EQ(outcome.result.Phase, "idle");
  EXPECT_EQ(outcome.result.ProtectionState, "off");
  EXPECT_EQ(calls.Count("preparer.Prepare"), 0u);
}

// A second update waits for the slot the first holds and fails with its own token's end.
TEST_F(UpdateHandoverTest, SecondUpdateWaitsForTheSlotAndFailsWithItsToken) {
  ASSERT_NO_FATAL_FAILURE(ProtectForUpdate());
  runner->starts.push_back(CoreProcess(101));
  std::optional<UpdateOutcome> second;
  // Runs inside the first update, which holds the update slot until this callback returns. The
  // second update could never get the slot here, so its token has to end the wait.
  preparer->during_prepare = [&] {
    auto bounded = base::WithCancel(Ctx());
    std::thread cancel([&] {
      std::this_thread::sleep_for(milliseconds(50));
      bounded.cancel();
    });
    second = probe->update(bounded.ctx, Request());
    // Joined before bounded goes out of scope, since the thread uses it by reference.
    cancel.join();
  };
  UpdateOutcome first = RunUpdate();
  EXPECT_TRUE(first.status) << first.status.error().message();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->status);
  EXPECT_TRUE(base::Is(second->status.error(), base::ErrCanceled));
  // The plain cancellation comes back without an update code, so a caller can tell giving up from
  // a refused update.
  EXPECT_FALSE(updateErrorCode(second->status.error()));
  EXPECT_EQ(second->result, guardianapi::UpdateResult{});
  // One preparation, the first update's: the second gave up before it reached the preparer.
  EXPECT_EQ(calls.Count("preparer.Prepare"), 1u);
}

// Reading and preparing a package of up to 128 MiB takes a while: other changes and status
// reads go on meanwhile.
TEST_F(UpdateHandoverTest, PreparationRunsWithoutTheMutationSlot) {
  ASSERT_NO_FATAL_FAILURE(ProtectForUpdate());
  runner->starts.push_back(CoreProcess(101));
  bool acquired = false;
  std::string protection;
  preparer->during_prepare = [&] {
    auto bounded = base::WithCancel(Ctx());
    std::atomic<bool> done = false;
    std::thread give_up([&] {
      // A watchdog of at most 200 * 10 ms = 2 s. If the slot were held during the preparation,
      // acquire would end with the cancelled token and the test would fail instead of hanging;
      // done ends the loop early.
      for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(milliseconds(10));
      bounded.cancel();
    });
    acquired = probe->acquire(bounded.ctx).has_value();
    // Given back before the callback returns, because the same update needs the mutation slot for
    // its hand-over.
    if (acquired) probe->release();
    done = true;
    give_up.join();
    // Read during the preparation, so it also shows that a status read does not wait for the
    // update.
    protection = manager->Status().ProtectionState;
  };
  EXPECT_TRUE(RunUpdate().status);
  EXPECT_TRUE(acquired) << "the mutation slot is free while the package is prepared";
  EXPECT_EQ(protection, "protected");
}

TEST_F(UpdateHandoverTest, BusyMutationSlotIsReturnedUnchanged) {
  ASSERT_NO_FATAL_FAILURE(ProtectForUpdate());
  // The test itself holds the mutation slot, as another change in progress would, and keeps it
  // until the update has returned.
  ASSERT_TRUE(probe->acquire(Ctx()));
  auto bounded = base::WithCancel(Ctx());
  std::thread cancel([&] {
    std::this_thread::sleep_for(milliseconds(50));
    bounded.cancel();
  });
  UpdateOutcome outcome = probe->update(bounded.ctx, Request());
  cancel.join();
  probe->release();
  ASSERT_FALSE(outcome.status);
  // Unlike the wait for the update slot, which ends with the token's own error, a wait for the
  // mutation slot ends with ErrMutationBusy, and the update passes it on without a code of its
  // own.
  EXPECT_TRUE(base::Is(outcome.status.error(), ErrMutationBusy));
  EXPECT_EQ(outcome.result, guardianapi::UpdateResult{});
  // The update got its own slot before it met the busy one, so it has to give it back on this path
  // too.
  EXPECT_TRUE(probe->updateSlotFree());
}

}  // namespace
}  // namespace trelm::guardian::testing
