/*
 * Drives the completions of an interrupted update through RecoverUpdateLocked, with scripted fakes
 * for the runner, the health gate, the barrier and DNS. A test writes a journal in a chosen phase,
 * scripts what the fakes return and lets the manager decide, then checks the returned code against
 * the journal, the status, the receipt or the recorded calls. The last test runs a table of
 * failures and rebuilds fakes and manager for each row, so that no row sees the scripts or journal
 * of the one before.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/manager/update_fakes.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian::testing {
namespace {

// Starts with a staging folder, a built manager and protection saved as desired on. The journal
// comes from the test itself, since its phase and intent flag choose the completion.
class UpdateCompletionTest : public UpdateFixture {
 public:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(StagingOf(), 0700));
    BuildForUpdate();
    ASSERT_TRUE(updateStore->real().SaveDesired("on"));
  }
  base::Status Decide() { return manager->RecoverUpdateLocked(Ctx()); }
  void WriteJournalIn(std::string_view phase, bool intent = false) {
    Transaction journal = JournalIn(phase);
    journal.BarrierInstallIntent = intent;
    WriteJournal(journal);
  }
  // A runtime folder with both versions and `current` naming `linked`.
  std::string Runtime(std::string_view linked) {
    const std::string root = dir.Join("runtime");
    for (const char* version : {kCoreVersion, kToVersion}) {
      EXPECT_TRUE(base::MkdirAll(fmt::format("{}/{}", root, version), 0755));
      EXPECT_TRUE(base::WriteFileAtomic(fmt::format("{}/{}/trelm", root, version), version, {.mode = 0755}));
    }
    // The link holds the bare version name, relative to root, so read_symlink can be compared with
    // a version directly.
    std::filesystem::create_directory_symlink(std::string(linked), root + "/current");
    return root;
  }
};

TEST_F(UpdateCompletionTest, InterruptedActivationStopsTheNewCoreAndRestoresThePrevious) {
  // PID 200 is the Core the crash left behind, 101 the previous version's Core that the rollback
  // starts.
  runner->existing = CoreProcess(200);
  runner->starts.push_back(CoreProcess(101));
  WriteJournalIn(kPhaseActivating);
  ASSERT_EQ(CodeOf(Decide()), "ok");
  std::vector<std::string> order;
  // Keeps only the calls whose order matters. Verify is matched with its PID, so the later check
  // of Core 101 does not show up; a step done twice would appear twice and fail the comparison.
  for (const auto& call : calls.Calls()) {
    for (const char* step : {"barrier.Install", "runner.Verify 200", "runner.Stop 200", "update.Restore",
                             "runner.SetExecutable /runtime/v0.5.21/trelm", "runner.Start", "barrier.Release",
                             "update.Commit"}) {
      if (call.starts_with(step)) order.push_back(step);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"barrier.Install", "runner.Verify 200", "runner.Stop 200", "update.Restore",
                                             "runner.SetExecutable /runtime/v0.5.21/trelm", "runner.Start",
                                             "barrier.Release", "update.Commit"}));
  const guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.Phase, "rolled_back");
  // Set even on success, because the phase is saved with this code and finishRecoveredUpdate
  // publishes the journal's LastError.
  EXPECT_EQ(status.LastError, "update_recovered");
  EXPECT_EQ(status.ProtectionState, "protected");
  EXPECT_EQ(status.CorePID, 101);
  EXPECT_EQ(status.CoreVersion, kCoreVersion);
  ASSERT_TRUE(LastReceipt());
  EXPECT_EQ(LastReceipt()->Outcome, "rolled_back");
  EXPECT_EQ(JournalState(), "none");
}

TEST_F(UpdateCompletionTest, CommittedJournalRepointsTheLinkAndAdoptsTheRunningCore) {
  // The link starts on the previous version, as if the crash came between the commit and the
  // switch.
  const std::string root = Runtime(kCoreVersion);
  script.target = runtimeTarget{.root = root, .version = kToVersion, .set = true};
  runner->existing = CoreProcess(200);
  WriteJournalIn(kPhaseCommitted);
  ASSERT_EQ(CodeOf(Decide()), "ok");
  EXPECT_EQ(std::filesystem::read_symlink(root + "/current").string(), kToVersion);
  EXPECT_EQ(calls.Count("runner.Start"), 0u);
  EXPECT_EQ(calls.Count("runner.SetExecutable /runtime/v0.5.22/trelm"), 1u);
  const guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.Phase, "committed");
  EXPECT_EQ(status.ProtectionState, "protected");
  EXPECT_EQ(status.CorePID, 200);
  EXPECT_EQ(status.CoreVersion, kToVersion);
  EXPECT_EQ(probe->coreVersion(), kToVersion);
  EXPECT_EQ(LastReceipt()->Outcome, "committed");
  script.target = {};
}

TEST_F(UpdateCompletionTest, CommittedJournalWithACoreOfAnotherVersionNeedsAttention) {
  runner->existing = CoreProcess(200);
  // The wait succeeds and the PID matches; only the version differs, which exercises the last
  // condition in adoptOrStartRecoveredCore. The refused Core must not be stopped.
  health->results = {{HealthyState(200, kCoreVersion), base::Ok()}};
  WriteJournalIn(kPhaseCommitted);
  EXPECT_EQ(CodeOf(Decide()), "recovered_core_health_failed");
  EXPECT_EQ(JournalState(), "needs_attention/recovered_core_health_failed");
  EXPECT_EQ(manager->Status().ProtectionState, "blocked");
  EXPECT_EQ(calls.Count("runner.Stop"), 0u);
}

TEST_F(UpdateCompletionTest, BarrierIntentAdoptsTheHealthyPreviousCoreAndTouchesNoFile) {
  runner->existing = CoreProcess(100);
  // Prepared with the intent flag leads to recoverPreparedBarrierIntent, which adopts Core 100, so
  // no start, restore or executable change may be recorded.
  WriteJournalIn(kPhasePrepared, true);
  ASSERT_EQ(CodeOf(Decide()), "ok");
  EXPECT_EQ(calls.Count("runner.Start"), 0u);
  EXPECT_EQ(calls.Count("update.Restore"), 0u);
  EXPECT_EQ(calls.Count("runner.SetExecutable"), 0u);
  const guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.Phase, "rolled_back");
  EXPECT_EQ(status.LastError, "barrier_install_recovered");
  EXPECT_EQ(status.CorePID, 100);
  EXPECT_EQ(LastReceipt()->Outcome, "rolled_back");
}

TEST_F(UpdateCompletionTest, EachFailureLeavesTheJournalForTheNextAttempt) {
  struct Case {
    std::string name;
    std::string phase;
    bool intent;
    std::function<void(UpdateCompletionTest&)> arrange;
    std::string code;
    std::string journal;  // "" for needs_attention with the code
  };
  // Makes acceptUpdateCore fail on DNS; acceptFailureCode then yields dns_takeover_failed in place
  // of the general code it was given.
  auto dns_fails = [](UpdateCompletionTest& t) {
    t.dns->ensure.push_back(DNSResult{.status = {.State = "unmanaged"}, .result = base::Fail(base::Error("scutil"))});
  };
  // With no Core to adopt, startUpdateCore starts 101 and fails on this wait; the recovery reports
  // recovered_ or previous_core_health_failed, depending on the path.
  auto unhealthy = [](UpdateCompletionTest& t) {
    t.health->results = {{coreapi::RuntimeState{}, base::Fail(base::Error("exited"))}};
  };
  // Scripted failures count calls. In the rollback rows failing_saves {1} hits the rolling_back
  // write and {2} the rolled_back write, while the needs_attention write after it succeeds, so the
  // code still reaches the journal. The reassert list of the rollback row begins with a success
  // because the call in recoverUpdateRollback is the second one. Rows that expect committed fail
  // in finishRecoveredUpdate, which leaves the settled phase as it was.
  const std::vector<Case> cases = {
      {"committed: Core record unreadable", kPhaseCommitted, false,
       [](UpdateCompletionTest& t) { t.runner->existing = base::Fail(base::Error("record")); },
       "recovered_core_health_failed", ""},
      {"committed: DNS takeover", kPhaseCommitted, false, dns_fails, "dns_takeover_failed", ""},
      {"committed: barrier hand-over", kPhaseCommitted, false,
       [](UpdateCompletionTest& t) { t.barrier->release_results.push_back(base::Fail(base::Error("route"))); },
       "barrier_remove_failed", "committed"},
      {"committed: protected status", kPhaseCommitted, false,
       [](UpdateCompletionTest& t) { t.barrier_lookup = tristate::Tristate::True; }, "dns_verification_failed",
       "committed"},
      {"committed: receipt", kPhaseCommitted, false,
       [](UpdateCompletionTest& t) { t.updateStore->fail_receipt = true; }, "update_receipt_failed", "committed"},
      {"committed: runtime link", kPhaseCommitted, false,
       [](UpdateCompletionTest& t) {
         // This root does not exist, so the switch fails before the executable is set or a Core is
         // looked for.
         t.script.target = runtimeTarget{.root = t.dir.Join("no-runtime"), .version = kToVersion, .set = true};
       },
       "update_runtime_switch_failed", ""},
      {"committed: Core executable", kPhaseCommitted, false,
       [](UpdateCompletionTest& t) { t.runner->set_executable_results.push_back(base::Fail(base::Error("gone"))); },
       "update_activate_failed", ""},
      // Nothing of the update is touched before the Core is known: the phase stays for the
      // next pass, which finds a failed new Core gone.
      {"rollback: Core record unreadable", kPhaseActivating, false,
       [](UpdateCompletionTest& t) { t.runner->existing = base::Fail(base::Error("record")); },
       "core_state_read_failed", "activating"},
      {"rollback: Core identity", kPhaseActivating, false,
       [](UpdateCompletionTest& t) {
         t.runner->existing = CoreProcess(200);
         // An unproven Core is not stopped, and the journal keeps activating.
         t.runner->verify_result = base::Fail(base::Error("other executable"));
       },
       "core_identity_unverified", "activating"},
      {"rollback: Core stop", kPhaseActivating, false,
       [](UpdateCompletionTest& t) {
         t.runner->existing = CoreProcess(200);
         // This Core is proven but does not stop, which ends in needs_attention before any file is
         // restored.
         t.runner->stop_results.push_back(base::Fail(base::Error("still running")));
       },
       "core_stop_failed", ""},
      {"rollback: rolling_back write", kPhaseActivating, false,
       [](UpdateCompletionTest& t) { t.updateStore->failing_saves = {1}; }, "update_journal_failed", ""},
      {"rollback: restore", kPhaseActivating, false,
       [](UpdateCompletionTest& t) { t.script.restore.push_back(base::Fail(base::Error("snapshot"))); },
       "update_restore_failed", ""},
      {"rollback: previous executable", kPhaseActivating, false,
       [](UpdateCompletionTest& t) { t.runner->set_executable_results.push_back(base::Fail(base::Error("gone"))); },
       "update_restore_failed", ""},
      {"rollback: bypass routes", kPhaseActivating, false,
       [](UpdateCompletionTest& t) { t.barrier->reassert_results = {base::Ok(), base::Fail(base::Error("route"))}; },
       "barrier_reassert_failed", ""},
      {"rollback: previous Core", kPhaseActivating, false, unhealthy, "previous_core_health_failed", ""},
      {"rollback: DNS takeover", kPhaseActivating, false, dns_fails, "dns_takeover_failed", ""},
      {"rollback: rolled_back write", kPhaseActivating, false,
       [](UpdateCompletionTest& t) { t.updateStore->failing_saves = {2}; }, "update_journal_failed", ""},
      {"barrier intent: bypass routes", kPhasePrepared, true,
       [](UpdateCompletionTest& t) { t.barrier->reassert_results = {base::Fail(base::Error("route"))}; },
       "barrier_reassert_failed", ""},
      {"barrier intent: previous Core", kPhasePrepared, true, unhealthy, "previous_core_health_failed", ""},
      {"barrier intent: journal write", kPhasePrepared, true,
       [](UpdateCompletionTest& t) { t.updateStore->failing_saves = {1}; }, "update_journal_failed",
       "needs_attention/update_journal_failed"},
      {"rolled back: Core", kPhaseRolledBack, false, unhealthy, "recovered_core_health_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand because the rows share one test body, and gtest runs TearDown only once,
    // after it. The fakes are replaced next, since leftover scripted results would reach the
    // following row.
    TearDown();
    calls.Clear();
    runner = std::make_shared<FakeRunner>(calls);
    health = std::make_shared<FakeHealth>();
    barrier = std::make_shared<FakeBarrier>(calls);
    dns = std::make_shared<FakeDNS>(calls);
    barrier_lookup.reset();
    script.restore.clear();
    script.target = {};
    // The store's folder is shared by the rows, so the old receipt and journal have to be cleared
    // explicitly.
    std::filesystem::remove(StorePaths().Receipt);
    ASSERT_TRUE(updateStore->real().ClearTransaction());
    updateStore = std::make_shared<ScriptedUpdateStore>(StorePaths());
    BuildForUpdate();
    runner->starts.push_back(CoreProcess(101));
    WriteJournalIn(c.phase, c.intent);
    // Comes last, so that a scripted save failure hits the recovery and not the setup.
    c.arrange(*this);
    EXPECT_EQ(CodeOf(Decide()), c.code);
    // An intent row that fails early keeps the flag, as in
    // needs_attention+intent/barrier_reassert_failed. The row whose save fails spells out its
    // journal, because the flag was already cleared in memory.
    const std::string journal = c.journal.empty() ? "needs_attention" + std::string(c.intent ? "+intent" : "") + "/" + c.code
                                                  : c.journal;
    EXPECT_EQ(JournalState(), journal);
    if (c.code == "update_receipt_failed") {
      // Closing failed after protection was handed on: the next attempt only closes.
      EXPECT_EQ(manager->Status().ProtectionState, "protected");
    } else {
      // The status asks for attention even where the journal kept committed or activating.
      EXPECT_EQ(manager->Status().Phase, "needs_attention");
      EXPECT_EQ(manager->Status().LastError, c.code);
    }
  }
  script.target = {};
}

}  // namespace
}  // namespace trelm::guardian::testing
