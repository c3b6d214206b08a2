/*
 * Runs the manager's recovery of an interrupted update against state laid out by hand: a journal
 * on disk, a staging folder, a receipt, the desired protection, and fakes for the barrier, runner
 * and preparer. A test writes that state, starts the recovery, then checks the returned code, the
 * recorded calls, the manager's status and what became of the journal. The table tests share one
 * fixture over their cases, so each pass tears down, clears the call log and builds the manager
 * again before it writes the case's journal. Fakes replaced in a pass are swapped in before that
 * build, and results are queued on them after it.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/manager/update_fakes.h"

namespace trelm::guardian::testing {
namespace {

using std::chrono::seconds;

// Starts a test with a staging folder, a built manager and protection wanted on. Loops that
// rebuild call BuildForUpdate() and not SetUp(), so they repeat whichever of these steps their
// cases rely on.
class UpdateRecoveryDecisionTest : public UpdateFixture {
 public:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(StagingOf(), 0700));
    BuildForUpdate();
    // The Mac was protected when the update began, unless a case says otherwise.
    SetDesired("on");
  }
  // Calls the decision directly, not through the BeginStartupRecovery() and RunStartupRecovery()
  // pair that two of the tests use. CodeOf() turns the result into the string the cases compare,
  // "ok" for success.
  base::Status Decide() { return manager->RecoverUpdateLocked(Ctx()); }
  // A failed ASSERT_TRUE returns from this helper only; the calling test goes on, already marked
  // as failed.
  void SetDesired(std::string_view desired) { ASSERT_TRUE(updateStore->real().SaveDesired(desired)); }
  // Searches the whole captured text, so a test can give just the part of a log line it cares
  // about.
  bool Logged(std::string_view text) { return logs.Text().find(text) != std::string::npos; }
};

TEST_F(UpdateRecoveryDecisionTest, NoJournalOnlySweepsWhatAnUnjournaledUpdateLeft) {
  const guardianapi::Status before = manager->Status();
  EXPECT_EQ(CodeOf(Decide()), "ok");
  // The log has to be empty, not merely free of installs: without a journal there is no recorded
  // step to take. The sweep is counted by the preparer itself.
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{});
  EXPECT_EQ(preparer->sweeps, 1);
  EXPECT_EQ(manager->Status().Phase, before.Phase);
  EXPECT_EQ(manager->Status().ProtectionState, before.ProtectionState);
}

// Each case makes the journal unusable in one way. All end with the same code, a blocked state and
// the journal kept; what differs is how much is known for the barrier, from a full context down to
// block-only.
TEST_F(UpdateRecoveryDecisionTest, MalformedJournalsHoldTheBarrier) {
  struct Case {
    std::string name;
    std::function<void(UpdateRecoveryDecisionTest&)> write;
    std::string installed;  // the barrier the action installs
  };
  const std::string block_only = "barrier.Install gw= servers=[] block_only=true v6=true";
  const std::string rebuilt = "barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true";
  // Begins with a valid activating journal and applies one edit, so a case fails for that edit
  // alone. The inner lambda captures edit by copy because the parameter is gone once journal_with
  // returns.
  auto journal_with = [](std::function<void(Transaction&)> edit) {
    return [edit](UpdateRecoveryDecisionTest& t) {
      Transaction journal = t.JournalIn(kPhaseActivating);
      edit(journal);
      t.WriteJournal(journal);
    };
  };
  const std::vector<Case> cases = {
      // Readable and usable but in no phase of an update: the rebuilt update's barrier.
      {"idle", journal_with([](Transaction& j) { j.Phase = "idle"; }), rebuilt},
      {"no start time", journal_with([](Transaction& j) { j.StartedAt = base::ZeroTime(); }), block_only},
      {"update before start",
       journal_with([](Transaction& j) { j.UpdatedAt = j.StartedAt - seconds(1); }), block_only},
      {"snapshot outside the snapshots folder",
       journal_with([](Transaction& j) { j.SnapshotPath = "/tmp/snapshot"; }), block_only},
      {"upper-case digest",
       journal_with([](Transaction& j) {
         // toupper() is undefined for a negative char, hence the cast to unsigned char. Digits
         // come out unchanged, so the case relies on the digest holding at least one letter.
         for (auto& c : j.AssetDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       block_only},
      {"not JSON",
       [](UpdateRecoveryDecisionTest& t) {
         // Cut off where the value should follow, so parsing itself fails.
         ASSERT_TRUE(base::WriteFileAtomic(t.StorePaths().Transaction, "{\"phase\":", {.mode = 0600}));
       },
       block_only},
      {"unreadable journal with a stored barrier",
       [](UpdateRecoveryDecisionTest& t) {
         // Valid JSON, but an array where a journal is expected: it passes a syntax check and
         // fails by its shape.
         ASSERT_TRUE(base::WriteFileAtomic(t.StorePaths().Transaction, "[]", {.mode = 0600}));
         t.preparer->recovery_barrier =
             BarrierContext{.Gateway = "192.168.1.254", .ServerBypass = {"203.0.113.10/32"}, .BlockIPv6 = true};
       },
       "barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    calls.Clear();
    // By default no barrier can be had from staging, which is what leads to block-only. It is set
    // before c.write() runs, because the last case replaces it.
    preparer->recovery_barrier = base::Fail(base::Error("no staged transaction"));
    BuildForUpdate();
    SetDesired("on");
    c.write(*this);
    EXPECT_EQ(CodeOf(Decide()), "update_journal_malformed");
    // Together the two counts say that the one barrier installed is the expected one, with no
    // different barrier put up before or after it.
    EXPECT_EQ(calls.Count("barrier.Install"), 1u);
    EXPECT_EQ(calls.Count(c.installed), 1u) << fmt::format("{}", fmt::join(calls.Calls(), "\n"));
    EXPECT_EQ(manager->Status().LastError, "update_journal_malformed");
    EXPECT_EQ(manager->Status().ProtectionState, "blocked");
    EXPECT_TRUE(std::filesystem::exists(StorePaths().Transaction));
    // Matches any runner call, so an unusable journal leads to no action on the core process.
    EXPECT_EQ(calls.Count("runner."), 0u);
  }
}

// A receipt that agrees with the journal's phase and is not older than it closes the update, so
// recovery only cleans up. Without such a receipt the update must be rebuilt from its descriptor,
// and fails if that can't be read.
TEST_F(UpdateRecoveryDecisionTest, ReceiptOfTheClosedUpdateLeavesOnlyItsCleanup) {
  struct Case {
    std::string name;
    std::string phase;
    bool rebuilds;
    bool staging;
    // Subtracted from the update time, so -1 dates the receipt one second after the journal and 1
    // dates it one second before. With staging gone in both cases, that alone turns "ok" into
    // update_recovery_metadata_failed.
    seconds receipt_age;  // before the journal's update time
    std::string code;
    std::string version;
    bool committed_again;  // the rebuilt update's cleanup ran
  };
  const std::vector<Case> cases = {
      {"committed, staging present", kPhaseCommitted, true, true, seconds(-1), "ok", kToVersion, true},
      {"rolled back, staging present", kPhaseRolledBack, true, true, seconds(-1), "ok", kCoreVersion, true},
      {"committed, staging gone", kPhaseCommitted, false, false, seconds(-1), "ok", kToVersion, false},
      {"committed, staging present, descriptor unreadable", kPhaseCommitted, false, true, seconds(-1),
       "update_recovery_metadata_failed", kCoreVersion, false},
      {"receipt older than the journal", kPhaseCommitted, false, false, seconds(1),
       "update_recovery_metadata_failed", kCoreVersion, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    calls.Clear();
    BuildForUpdate();
    // The staging folder is made anew because the third case removes it and the fourth needs it
    // present.
    ASSERT_TRUE(base::MkdirAll(StagingOf(), 0700));
    if (!c.staging) std::filesystem::remove_all(StagingOf());
    preparer->recover_error = c.rebuilds ? "" : "descriptor unreadable";
    const Transaction journal = JournalIn(c.phase);
    WriteJournal(journal);
    WriteReceiptFor(journal, c.phase, journal.UpdatedAt - c.receipt_age);
    EXPECT_EQ(CodeOf(Decide()), c.code);
    EXPECT_EQ(probe->coreVersion(), c.version);
    // Commit is the cleanup step for either outcome, so the rolled-back case runs it too. With
    // staging gone it is not called, yet the committed version is still adopted.
    EXPECT_EQ(calls.Count("update.Commit"), c.committed_again ? 1u : 0u);
    if (c.code == "ok") {
      EXPECT_EQ(JournalState(), "none");
      EXPECT_EQ(calls.Count("barrier.Install"), 0u);
    } else {
      // The journal keeps its phase, so a later recovery finds the same state, and a barrier
      // stands meanwhile.
      EXPECT_EQ(JournalState(), c.phase);
      EXPECT_EQ(calls.Count("barrier.Install"), 1u);
      EXPECT_EQ(manager->Status().LastError, c.code);
    }
  }
}

// With the rebuild gone too, the barrier comes from the descriptor the staging folder holds,
// else the configured one as block-only.
TEST_F(UpdateRecoveryDecisionTest, UnreadableDescriptorOfAnOpenUpdateNeedsAttention) {
  // The two settings are separate: recover_error stops the update from being rebuilt, while
  // recovery_barrier is still there to build a barrier from.
  preparer->recover_error = "descriptor unreadable";
  preparer->recovery_barrier =
      BarrierContext{.Gateway = "192.168.1.254", .ServerBypass = {"203.0.113.10/32"}, .BlockIPv6 = true};
  WriteJournal(JournalIn(kPhaseActivating));
  EXPECT_EQ(CodeOf(Decide()), "update_recovery_metadata_failed");
  // The text ends before block_only=, so only the gateway and the servers are compared.
  EXPECT_EQ(calls.Count("barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32]"), 1u);
  EXPECT_EQ(manager->Status().LastError, "update_recovery_metadata_failed");
  EXPECT_EQ(manager->Status().ProtectionState, "blocked");
  EXPECT_EQ(JournalState(), "activating");
}

TEST_F(UpdateRecoveryDecisionTest, EachPhaseHasItsAction) {
  struct Case {
    std::string phase;
    // Matters here for the prepared phase: set, the update is rolled back with a receipt; unset,
    // its journal is removed, no receipt is written and the status stays idle.
    bool intent;
    // Splits the needs_attention cases: four of the codes are settled by rolling back, while
    // update_restore_failed keeps its journal and waits.
    std::string last_error;
    std::string code;
    std::string receipt;  // outcome, or "none"
    // Can differ from the receipt's outcome: a needs_attention journal that gets settled writes a
    // rolled_back receipt, but the status returns to idle with no error.
    std::string status_phase;
    // An update that recovery itself rolls back reports update_recovered, even if the journal
    // named another error. One already rolled back keeps its own, such as new_core_health_failed.
    std::string status_last_error;
    std::string version;
  };
  const std::vector<Case> cases = {
      {kPhasePrepared, true, "", "ok", "rolled_back", "rolled_back", "barrier_install_recovered", kCoreVersion},
      {kPhasePrepared, false, "", "ok", "none", "idle", "", kCoreVersion},
      {kPhaseBarrierActive, false, "", "ok", "rolled_back", "rolled_back", "update_recovered", kCoreVersion},
      {kPhaseActivating, false, "", "ok", "rolled_back", "rolled_back", "update_recovered", kCoreVersion},
      {kPhaseRollingBack, false, "update_activate_failed", "ok", "rolled_back", "rolled_back", "update_recovered",
       kCoreVersion},
      {kPhaseCommitted, false, "", "ok", "committed", "committed", "", kToVersion},
      {kPhaseRolledBack, false, "new_core_health_failed", "ok", "rolled_back", "rolled_back",
       "new_core_health_failed", kCoreVersion},
      {kPhaseNeedsAttention, false, "old_core_stop_failed", "ok", "rolled_back", "idle", "", kCoreVersion},
      {kPhaseNeedsAttention, false, "barrier_install_failed", "ok", "rolled_back", "idle", "", kCoreVersion},
      {kPhaseNeedsAttention, false, "previous_core_health_failed", "ok", "rolled_back", "idle", "", kCoreVersion},
      {kPhaseNeedsAttention, false, "previous_core_accept_failed", "ok", "rolled_back", "idle", "", kCoreVersion},
      {kPhaseNeedsAttention, false, "update_restore_failed", "update_needs_attention", "none", "needs_attention",
       "update_restore_failed", kCoreVersion},
  };
  // What no journal names is swept only once the journal is gone: a journal's update is the
  // journal's to finish.
  preparer->during_sweep = [this] { EXPECT_EQ(JournalState(), "none"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} intent={} last_error={}", c.phase, c.intent, c.last_error));
    // This loop does not replace the preparer, so its counter runs on and the check below uses the
    // difference.
    const int sweeps = preparer->sweeps;
    TearDown();
    calls.Clear();
    // A new runner and reporter keep unused starts and earlier incident records from reaching the
    // next case.
    runner = std::make_shared<FakeRunner>(calls);
    reporter = std::make_shared<FakeReporter>();
    ASSERT_TRUE(updateStore->real().ClearTransaction());
    // An old receipt would be read as this case's outcome and break those that expect "none".
    // remove() just returns false if there is no file.
    std::filesystem::remove(StorePaths().Receipt);
    BuildForUpdate();
    SetDesired("on");
    runner->starts.push_back(CoreProcess(101));
    Transaction journal = JournalIn(c.phase, c.last_error);
    journal.BarrierInstallIntent = c.intent;
    WriteJournal(journal);
    base::Status decided = Decide();
    EXPECT_EQ(CodeOf(decided), c.code) << (decided ? "" : decided.error().message());
    auto receipt = LastReceipt();
    EXPECT_EQ(receipt ? receipt->Outcome : "none", c.receipt);
    EXPECT_EQ(JournalState(), c.code == "ok" ? "none" : fmt::format("{}/{}", c.phase, c.last_error));
    EXPECT_EQ(manager->Status().Phase, c.status_phase);
    EXPECT_EQ(manager->Status().LastError, c.status_last_error);
    EXPECT_EQ(probe->coreVersion(), c.version);
    // One incident goes with each rolled_back receipt, including the cases whose status ends as
    // idle.
    const bool rolled_back_incident = c.receipt == "rolled_back";
    EXPECT_EQ(std::count(reporter->records.begin(), reporter->records.end(), "update:rolled_back"),
              rolled_back_incident ? 1 : 0);
    if (c.status_phase == "rolled_back" || c.status_phase == "committed") {
      EXPECT_EQ(manager->Status().ProtectionState, "protected");
      // 101 is the process queued on the runner above, so the status must name the core that
      // recovery started.
      EXPECT_EQ(manager->Status().CorePID, 101);
      EXPECT_FALSE(barrier->Standing());
    }
    // A journal that still stands means no sweep at all, since its staging may yet be needed.
    EXPECT_EQ(preparer->sweeps - sweeps, c.code == "ok" ? 1 : 0);
  }
  // The hook holds the fixture's this and makes assertions, so it is dropped once the loop is
  // done.
  preparer->during_sweep = nullptr;
}

// A journal no rule settles blocks turning protection on and updating, never turning it off;
// with protection wanted off it installs no barrier.
TEST_F(UpdateRecoveryDecisionTest, RestoreFailureKeepsProtectionWaitingForTheUser) {
  // The list holds C strings; building a std::string from each makes the == comparisons below
  // compare text and not pointers.
  for (const std::string desired : {"on", "off"}) {
    SCOPED_TRACE(desired);
    TearDown();
    calls.Clear();
    barrier = std::make_shared<FakeBarrier>(calls);
    BuildForUpdate();
    SetDesired(desired);
    WriteJournal(JournalIn(kPhaseNeedsAttention, "update_restore_failed"));
    manager->BeginStartupRecovery();
    base::Status recovered = manager->RunStartupRecovery(Ctx());
    // An ASSERT because the next lines read error(), which exists only on failure.
    ASSERT_FALSE(recovered);
    EXPECT_TRUE(base::Is(recovered.error(), ErrUpdateNeedsAttention));
    EXPECT_EQ(recovered.error().message(), "update needs attention: last_error=update_restore_failed");
    // Two separate blocks: startup recovery itself is over, and what remains is the update's own,
    // under which Up() and update() are refused below.
    EXPECT_TRUE(probe->updateAttentionBlocked());
    EXPECT_FALSE(probe->recoveryBlocked());
    EXPECT_EQ(barrier->Standing(), desired == "on");
    EXPECT_EQ(manager->Status().Desired, desired);
    EXPECT_EQ(manager->Status().LastError, "update_restore_failed");
    EXPECT_EQ(manager->Status().ProtectionState, desired == "on" ? "blocked" : "needs_attention");

    auto up = manager->Up(Ctx(), {});
    ASSERT_FALSE(up);
    EXPECT_EQ(updateErrorCode(up.error()), "update_needs_attention");
    EXPECT_EQ(CodeOf(probe->update(Ctx(), Request()).status), "update_needs_attention");
    // In the "on" pass this also takes down the barrier recovery had left standing.
    EXPECT_TRUE(manager->Down(Ctx(), {})) << "turning protection off still works";
    EXPECT_FALSE(barrier->Standing());
    EXPECT_EQ(manager->Status().ProtectionState, "needs_attention") << "off would hide why up is refused";
    EXPECT_EQ(manager->Status().LastError, "update_restore_failed");
    // Neither the two refused calls nor Down() may touch the journal, which still records what the
    // user has to settle.
    EXPECT_EQ(JournalState(), "needs_attention/update_restore_failed");
  }
}

// A Guardian killed while its barrier and DNS takeover stood, then started with protection
// not wanted: it gives both back and still waits for the user on the update.
TEST_F(UpdateRecoveryDecisionTest, WithProtectionOffWhatAKilledGuardianLeftIsGivenBackWhileTheUpdateWaits) {
  // Marks the barrier as standing without an install by this manager, as a killed process would
  // leave it.
  barrier->SetStanding(true);
  SetDesired("off");
  WriteJournal(JournalIn(kPhaseNeedsAttention, "update_restore_failed"));
  manager->BeginStartupRecovery();
  base::Status recovered = manager->RunStartupRecovery(Ctx());
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(base::Is(recovered.error(), ErrUpdateNeedsAttention));
  EXPECT_FALSE(barrier->Standing()) << "the left barrier is removed";
  EXPECT_EQ(calls.Count("dns.Restore"), 1u);
  EXPECT_EQ(manager->Status().ProtectionState, "needs_attention");
  EXPECT_EQ(manager->Status().LastError, "update_restore_failed");
  EXPECT_EQ(JournalState(), "needs_attention/update_restore_failed");
}

// With protection off, an update only a person can settle holds nothing: whatever the journal
// or its descriptor, no barrier is installed for it, the one a killed Guardian left goes, and
// the status says off with the update's code.
TEST_F(UpdateRecoveryDecisionTest, WithProtectionOffNoUnusableUpdateInstallsABarrier) {
  struct Case {
    std::string name;
    std::function<void(UpdateRecoveryDecisionTest&)> write;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"not JSON",
       [](UpdateRecoveryDecisionTest& t) {
         ASSERT_TRUE(base::WriteFileAtomic(t.StorePaths().Transaction, "not json", {.mode = 0600}));
       },
       "update_journal_malformed"},
      {"in no phase of an update",
       [](UpdateRecoveryDecisionTest& t) {
         Transaction journal = t.JournalIn(kPhaseActivating);
         journal.Phase = "idle";
         t.WriteJournal(journal);
       },
       "update_journal_malformed"},
      {"descriptor unreadable, staging gone",
       [](UpdateRecoveryDecisionTest& t) {
         // The descriptor can't be read and its folder is gone, so neither the update nor a
         // barrier can be drawn from staging.
         t.preparer->recover_error = "descriptor unreadable";
         std::filesystem::remove_all(t.StagingOf());
         t.WriteJournal(t.JournalIn(kPhaseActivating));
       },
       "update_recovery_metadata_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    calls.Clear();
    BuildForUpdate();
    ASSERT_TRUE(base::MkdirAll(StagingOf(), 0700));
    SetDesired("off");
    // Set again in each pass, because a case that succeeds has removed the barrier.
    barrier->SetStanding(true);
    c.write(*this);
    EXPECT_EQ(CodeOf(Decide()), c.code);
    EXPECT_EQ(calls.Count("barrier.Install"), 0u) << fmt::format("{}", fmt::join(calls.Calls(), "\n"));
    EXPECT_FALSE(barrier->Standing()) << "the left barrier is removed";
    // "off" here, whereas a readable journal in needs_attention gives "needs_attention" after a
    // startup recovery.
    EXPECT_EQ(manager->Status().ProtectionState, "off");
    EXPECT_EQ(manager->Status().Desired, "off");
    EXPECT_EQ(manager->Status().LastError, c.code);
    EXPECT_TRUE(std::filesystem::exists(StorePaths().Transaction)) << "the journal waits for a person";
  }
}

TEST_F(UpdateRecoveryDecisionTest, GatewayOfTheStoredBarrierIsRefreshed) {
  // The barrier of an update that can be rebuilt, unlike recovery_barrier, which other tests set
  // for when the rebuild fails. Its old gateway must give way to the discovered 192.168.1.1.
  preparer->recovered_barrier =
      BarrierContext{.Gateway = "192.168.1.254", .ServerBypass = {"203.0.113.10/32"}, .BlockIPv6 = true};
  runner->starts.push_back(CoreProcess(101));
  WriteJournal(JournalIn(kPhaseActivating));
  EXPECT_EQ(CodeOf(Decide()), "ok");
  EXPECT_EQ(calls.Count("barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32]"), 1u);
  EXPECT_TRUE(Logged("guardian_update_recovery_gateway source=discovered gateway=192.168.1.1 persisted=192.168.1.254"));

  TearDown();
  calls.Clear();
  gateway.clear();
  BuildForUpdate();
  runner->starts.push_back(CoreProcess(102));
  WriteJournal(JournalIn(kPhaseActivating));
  EXPECT_EQ(CodeOf(Decide()), "ok");
  EXPECT_EQ(calls.Count("barrier.Install gw=192.168.1.254 servers=[203.0.113.10/32]"), 1u);
  EXPECT_TRUE(Logged("guardian_update_recovery_gateway source=persisted gateway=192.168.1.254 err=no default route"));
}

// Recovery may start a core only after the barrier is installed, reasserted and the protocol
// accepted. The last case shows the limit: protocol 2 stops a committed or barrier_active update,
// but not one already rolled back.
TEST_F(UpdateRecoveryDecisionTest, CompletionNeedsTheBarrierTheBypassAndTheProtocol) {
  struct Case {
    std::string phase;
    std::function<void(UpdateRecoveryDecisionTest&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {kPhaseCommitted,
       [](UpdateRecoveryDecisionTest& t) { t.barrier->install_results.push_back(base::Fail(base::Error("route"))); },
       "barrier_install_failed"},
      {kPhaseActivating,
       [](UpdateRecoveryDecisionTest& t) { t.barrier->reassert_results.push_back(base::Fail(base::Error("route"))); },
       "barrier_reassert_failed"},
      {kPhaseCommitted, [](UpdateRecoveryDecisionTest& t) { t.script.protocol = 2; }, "guardian_protocol_unsupported"},
      {kPhaseBarrierActive, [](UpdateRecoveryDecisionTest& t) { t.script.protocol = 2; },
       "guardian_protocol_unsupported"},
      {kPhaseRolledBack, [](UpdateRecoveryDecisionTest& t) { t.script.protocol = 2; }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.phase, c.code));
    TearDown();
    calls.Clear();
    // A new barrier drops queued failures a case did not use up. The protocol and the journal are
    // reset for the same reason, as failing cases leave both behind.
    barrier = std::make_shared<FakeBarrier>(calls);
    script.protocol = 1;
    ASSERT_TRUE(updateStore->real().ClearTransaction());
    BuildForUpdate();
    runner->starts.push_back(CoreProcess(101));
    // Has to follow the replacement above, or the failure would be queued on the discarded
    // barrier.
    c.arrange(*this);
    WriteJournal(JournalIn(c.phase));
    EXPECT_EQ(CodeOf(Decide()), c.code);
    if (c.code != "ok") {
      EXPECT_EQ(manager->Status().LastError, c.code);
      EXPECT_EQ(JournalState(), c.phase);
      // A process is queued, so a start would have worked: the zero shows that recovery stopped
      // before trying.
      EXPECT_EQ(calls.Count("runner.Start"), 0u);
    }
  }
}

// The hand-over's second journal write failed and it discarded the update at once: the
// journal left behind is removed, nothing is blocked.
TEST_F(UpdateRecoveryDecisionTest, DiscardedPreparedUpdateIsSettledByRemovingItsJournal) {
  preparer->recover_error = "staging folder missing";
  std::filesystem::remove_all(StagingOf());
  WriteJournal(JournalIn(kPhasePrepared));
  EXPECT_EQ(CodeOf(Decide()), "ok");
  EXPECT_EQ(JournalState(), "none");
  // No receipt, because nothing was installed or rolled back that it could record.
  EXPECT_FALSE(LastReceipt());
  EXPECT_EQ(calls.Count("barrier.Install"), 0u);
  EXPECT_EQ(probe->coreVersion(), kCoreVersion);

  // With the intent set the barrier may be half in: that journal still needs attention.
  Transaction intent = JournalIn(kPhasePrepared);
  // Staging is still missing and the phase is the same, so this flag alone changes the result from
  // "ok" to a failure.
  intent.BarrierInstallIntent = true;
  WriteJournal(intent);
  EXPECT_EQ(CodeOf(Decide()), "update_recovery_metadata_failed");
}

// A DNS takeover that failed once is retried on the version the disk holds whole; without
// such a version the journal keeps needing the user.
TEST_F(UpdateRecoveryDecisionTest, FailedDNSTakeoverIsRetriedOnTheInstalledVersion) {
  struct Case {
    std::string code;
    // The version found whole on disk decides the direction: kToVersion finishes the update as
    // committed, kCoreVersion closes it as rolled back, and nullopt leaves nothing to retry on.
    std::optional<std::string> installed;
    std::string result;
    std::string receipt;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"dns_takeover_failed", kToVersion, "ok", "committed", kToVersion},
      {"dns_verification_failed", kCoreVersion, "ok", "rolled_back", kCoreVersion},
      {"dns_takeover_failed", std::nullopt, "update_needs_attention", "none", kCoreVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.code, c.installed.value_or("none")));
    TearDown();
    calls.Clear();
    runner = std::make_shared<FakeRunner>(calls);
    std::filesystem::remove(StorePaths().Receipt);
    script.installed = c.installed;
    BuildForUpdate();
    SetDesired("on");
    runner->starts.push_back(CoreProcess(101));
    WriteJournal(JournalIn(kPhaseNeedsAttention, c.code));
    EXPECT_EQ(CodeOf(Decide()), c.result);
    auto receipt = LastReceipt();
    EXPECT_EQ(receipt ? receipt->Outcome : "none", c.receipt);
    EXPECT_EQ(probe->coreVersion(), c.version);
    if (c.result == "ok") {
      EXPECT_EQ(manager->Status().ProtectionState, "protected");
      EXPECT_EQ(manager->Status().CoreVersion, c.version);
      // The last health check must have been made against the version that was kept, not the other
      // side of the update.
      EXPECT_EQ(health->targets.back().Version, c.version);
      EXPECT_EQ(JournalState(), "none");
    } else {
      // The original DNS code stays in the journal, so the reason is not lost to the refused
      // retry.
      EXPECT_EQ(JournalState(), "needs_attention/" + c.code);
    }
  }
  script.installed.reset();
}

}  // namespace
}  // namespace trelm::guardian::testing
