// The update's own fakes over the manager fakes: a preparer and the update it prepares or
// rebuilds, scripted and logged in the fixture's call log; a store on a private folder whose
// journal and receipt writes can be made to fail one by one; and a fixture that protects with
// Core 100 of v0.5.21 and stages a package for v0.5.22.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "guardian/manager/test_fakes.h"
#include "guardian/store/store.h"
#include "guardian/update/journal.h"
#include "guardian/update/prepared_update.h"
#include "guardian/update/update_error.h"
#include "guardian/update/unjournaled_sweep.h"
#include "guardian/update/update_preparer.h"

namespace trelm::guardian::testing {

inline constexpr char kToVersion[] = "v0.5.22";
inline constexpr char kTx[] = "tx-20261217";
// Both the staged file and the digest in Request() come from these bytes, so an unchanged request
// passes the digest check.
inline constexpr char kPackage[] = "package bytes";

// What the prepared (or rebuilt) update answers; each deque gives the next calls' answers.
struct UpdateScript {
  // The log is held by reference, and the fakes below hold the script by reference in turn, so the
  // fixture's log must outlive the script and the script must outlive the fakes.
  explicit UpdateScript(CallLog& log) : log(log) {}
  CallLog& log;
  std::deque<base::Status> activate, bind, commit, restore;
  std::string core_executable = "/runtime/v0.5.22/trelm";
  std::string previous_executable = "/runtime/v0.5.21/trelm";
  int protocol = 1;
  std::string snapshot;
  runtimeTarget target;
  std::optional<std::string> installed;
  // Stays empty until BindBarrierContext is called, so a test can tell "not bound" from "bound to
  // an empty context".
  std::optional<BarrierContext> bound;
};

// Takes answers from the front, one per call, and says Ok once the queue is empty. A queue of {Ok,
// Fail} therefore fails the second call alone, and a test scripts no more than the calls it cares
// about.
inline base::Status NextOf(std::deque<base::Status>& answers) {
  if (answers.empty()) return base::Ok();
  auto next = answers.front();
  answers.pop_front();
  return next;
}

// Keeps no state of its own: an update that was prepared and one that was rebuilt by Recover read
// the same script and use up the same answer queues.
class FakePreparedUpdate final : public PreparedUpdate, public runtimeCurrentTargeter, public installedVersionProbe {
 public:
  explicit FakePreparedUpdate(UpdateScript& script) : s_(script) {}
  base::Status Activate() override { return Logged("update.Activate", s_.activate); }
  base::Status BindBarrierContext(const BarrierContext& context) override {
    // Recorded before the answer is taken, so the context can be inspected even when the bind is
    // scripted to fail.
    s_.bound = context;
    return Logged("update.Bind", s_.bind);
  }
  base::Status Commit() override { return Logged("update.Commit", s_.commit); }
  std::string CoreExecutable() const override { return s_.core_executable; }
  std::string PreviousCoreExecutable() const override { return s_.previous_executable; }
  int RequiredGuardianProtocol() const override { return s_.protocol; }
  base::Status Restore() override { return Logged("update.Restore", s_.restore); }
  std::string SnapshotPath() const override { return s_.snapshot; }
  runtimeTarget runtimeCurrentTarget() const override { return s_.target; }
  std::optional<std::string> installedUpdateVersion() const override { return s_.installed; }

 private:
  base::Status Logged(const char* what, std::deque<base::Status>& answers) {
    // Logged before the answer is taken, so a call that fails still counts and keeps its place in
    // the order.
    s_.log.Add(what);
    return NextOf(answers);
  }
  UpdateScript& s_;
};

class FakePreparer final : public UpdatePreparer, public unjournaledUpdateSweeper {
 public:
  explicit FakePreparer(UpdateScript& script) : s_(script) {}
  base::Result<std::unique_ptr<PreparedUpdate>> Prepare(const base::Context&, const guardianapi::UpdateRequest&,
                                                        std::string_view package, const Paths&) override {
    s_.log.Add(fmt::format("preparer.Prepare {}", package));
    // Runs before the scripted answer, in the middle of a preparation. Tests use it to turn
    // protection off, to start a second update or to probe the mutation slot at that moment.
    if (during_prepare) during_prepare();
    if (auto prepared = NextOf(prepare); !prepared) return base::Fail(prepared.error());
    return std::unique_ptr<PreparedUpdate>(std::make_unique<FakePreparedUpdate>(s_));
  }
  base::Result<recoveredUpdate> Recover(const base::Context&, const Transaction&, const Paths&) override {
    s_.log.Add("preparer.Recover");
    // An empty text means success, and the rebuilt update then comes with recovered_barrier.
    if (!recover_error.empty()) return base::Fail(base::Error(recover_error));
    return recoveredUpdate{.update = std::make_unique<FakePreparedUpdate>(s_), .barrier = recovered_barrier};
  }
  base::Result<BarrierContext> RecoveryBarrierContext(const base::Context&, const Paths&) override {
    s_.log.Add("preparer.RecoveryBarrierContext");
    return recovery_barrier;
  }
  // Counted apart from the calls: every recovery that finds, or leaves, no journal sweeps.
  void SweepUnjournaledUpdates(const Paths&) override {
    ++sweeps;
    if (during_sweep) during_sweep();
  }

  std::deque<base::Status> prepare;
  std::function<void()> during_prepare;
  std::string recover_error;
  int sweeps = 0;
  std::function<void()> during_sweep;
  BarrierContext recovered_barrier{.Gateway = kGateway, .ServerBypass = {"203.0.113.10/32"}, .BlockIPv6 = true};
  // Fails by default; a test that wants a recovery from the staged descriptor has to put a context
  // here.
  base::Result<BarrierContext> recovery_barrier = base::Fail(base::Error("no staged transaction"));

 private:
  UpdateScript& s_;
};

// The real store, with the n-th journal write (counted from 1), the receipt write or the
// journal's removal made to fail.
class ScriptedUpdateStore final : public DesiredStore, public UpdateStore, public GuardianPathsProvider {
 public:
  // Implements the store interfaces by passing calls on to one real Store, so what a test reads
  // back went through real files.
  explicit ScriptedUpdateStore(Paths paths) : store_(std::move(paths)) {}
  base::Result<bool> ClearMaintenanceHold() override { return store_.ClearMaintenanceHold(); }
  base::Result<std::string> LoadDesired() override { return store_.LoadDesired(); }
  base::Result<IntentSnapshot> LoadIntentSnapshot(base::TimePoint now) override {
    return store_.LoadIntentSnapshot(now);
  }
  base::Status SaveDesired(std::string_view value) override { return store_.SaveDesired(value); }
  base::Status ClearTransaction() override {
    // Returns before the real store is touched, so the journal stays on disk just as after a
    // removal that failed.
    if (fail_clear) return base::Fail(base::Error("clear transaction: scripted"));
    return store_.ClearTransaction();
  }
  base::Result<std::optional<nlohmann::json>> LoadReceipt() override { return store_.LoadReceipt(); }
  base::Result<std::optional<nlohmann::json>> LoadTransaction() override { return store_.LoadTransaction(); }
  base::Status SaveReceipt(const base::json::Object& record) override {
    if (fail_receipt) return base::Fail(base::Error("write receipt: scripted"));
    return store_.SaveReceipt(record);
  }
  base::Status SaveTransaction(const base::json::Object& record) override {
    // The counter goes up before the check, and a write made to fail counts too. With {5, 6} the
    // fifth and sixth writes fail and the seventh goes through.
    if (failing_saves.contains(++saves)) return base::Fail(base::Error("write transaction: scripted"));
    return store_.SaveTransaction(record);
  }
  Paths guardianPaths() const override { return store_.guardianPaths(); }

  // The way past the scripted failures and past the write counter, for what a test itself sets up
  // or reads.
  Store& real() { return store_; }
  int saves = 0;
  std::set<int> failing_saves;
  bool fail_receipt = false;
  bool fail_clear = false;

 private:
  Store store_;
};

// Protection on with Core 100 of v0.5.21 over the real store on a private folder, and a
// package for v0.5.22 staged as the update command stages it.
class UpdateFixture : public ManagerFixture {
 public:
  // Reads dir, and is already called while updateStore is being initialised, before the fixture is
  // fully built.
  Paths StorePaths() const {
    return {.Desired = dir.Join("guardian-state.json"),
            .Transaction = dir.Join("update/transaction.json"),
            .Receipt = dir.Join("update/receipt.json"),
            .Staging = dir.Join("update/staging"),
            .Snapshots = dir.Join("update/snapshots"),
            .UpgradeIntent = dir.Join("upgrade-intent.json"),
            .MaintenanceHold = dir.Join("maintenance-hold.json")};
  }
  ManagerOptions UpdateOptions() {
    ManagerOptions options = Options();
    options.Store = updateStore;
    options.UpdatePreparer = preparer;
    return options;
  }
  Manager& BuildForUpdate() {
    // The probe is tied to one manager, so it is made anew together with it; an older probe would
    // go on acting on the manager before.
    auto built = Manager::NewManager(UpdateOptions());
    EXPECT_TRUE(built.has_value());
    manager = *built;
    probe.emplace(*manager);
    return *manager;
  }
  void ProtectForUpdate() {
    BuildForUpdate();
    // Queued before Up, which takes it as the Core that protects.
    runner->starts.push_back(CoreProcess(100));
    ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
    StagePackage();
    // Drops the calls that turning protection on has logged, so that later counts and orders cover
    // the update alone.
    calls.Clear();
  }
  std::string StagingOf(std::string_view id = kTx) const { return fmt::format("{}/{}", StorePaths().Staging, id); }
  void StagePackage(std::string_view bytes = kPackage) {
    ASSERT_TRUE(base::MkdirAll(StagingOf(), 0700));
    // The mode given to MkdirAll does not reach folders that already exist and is subject to the
    // umask, so both folders are set to 0700 explicitly.
    ASSERT_EQ(::chmod(StorePaths().Staging.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(StagingOf().c_str(), 0700), 0);
    // The mode matters: admission refuses a package that others can read, as the 0644 case in the
    // hand-over test shows.
    ASSERT_TRUE(base::WriteFileAtomic(StagingOf() + "/package.tgz", bytes, {.mode = 0600}));
  }
  // The digest is that of kPackage, whatever was staged. After StagePackage with other bytes this
  // request no longer matches its package.
  guardianapi::UpdateRequest Request() const {
    return {.TransactionID = kTx,
            .FromVersion = kCoreVersion,
            .ToVersion = kToVersion,
            .AssetSHA256 = base::Sha256Hex(kPackage),
            .PackagePath = StagingOf() + "/package.tgz"};
  }
  UpdateOutcome RunUpdate() { return probe->update(Ctx(), Request()); }

  // Gives no journal for three cases alike: the load failed, there is none, or its JSON does not
  // decode. A test that expects "none" cannot tell them apart.
  std::optional<Transaction> Journal() {
    auto loaded = updateStore->real().LoadTransaction();
    if (!loaded || !*loaded) return std::nullopt;
    auto journal = TransactionFromJson(**loaded);
    return journal ? std::optional<Transaction>(*journal) : std::nullopt;
  }
  std::optional<Receipt> LastReceipt() {
    auto loaded = updateStore->real().LoadReceipt();
    if (!loaded || !*loaded) return std::nullopt;
    auto receipt = ReceiptFromJson(**loaded);
    return receipt ? std::optional<Receipt>(*receipt) : std::nullopt;
  }
  // "<phase>/<last error>", "<phase>+intent" or "none".
  std::string JournalState() {
    auto journal = Journal();
    if (!journal) return "none";
    // The intent mark goes before the error, so a failed barrier installation reads
    // "needs_attention+intent/barrier_install_failed".
    std::string text = journal->Phase;
    if (journal->BarrierInstallIntent) text += "+intent";
    if (!journal->LastError.empty()) text += "/" + journal->LastError;
    return text;
  }
  // A journal of this update in `phase`, written as the hand-over writes it.
  Transaction JournalIn(std::string_view phase, std::string_view last_error = "") {
    // Start and update time share one reading of the fake clock, as in the first journal the
    // hand-over writes.
    const base::TimePoint now = clock.Now();
    return Transaction{.TransactionID = kTx,
                       .FromVersion = kCoreVersion,
                       .ToVersion = kToVersion,
                       .Phase = std::string(phase),
                       .BarrierInstallIntent = false,
                       .AssetDigest = base::Sha256Hex(kPackage),
                       .SnapshotPath = fmt::format("{}/{}", StorePaths().Snapshots, kTx),
                       .StartedAt = now,
                       .UpdatedAt = now,
                       .LastError = std::string(last_error)};
  }
  // Written through the real store, so it neither uses up a scripted failure nor shifts the
  // numbers in failing_saves.
  void WriteJournal(const Transaction& journal) { ASSERT_TRUE(updateStore->real().SaveTransaction(ToJson(journal))); }
  // Copies the identifying fields from the journal, so that receipt and journal describe the same
  // transaction; outcome and completion time are free to differ.
  void WriteReceiptFor(const Transaction& journal, std::string_view outcome, base::TimePoint completed) {
    ASSERT_TRUE(updateStore->real().SaveReceipt(ToJson(Receipt{.TransactionID = journal.TransactionID,
                                                               .FromVersion = journal.FromVersion,
                                                               .ToVersion = journal.ToVersion,
                                                               .AssetDigest = journal.AssetDigest,
                                                               .Outcome = std::string(outcome),
                                                               .CompletedAt = completed})));
  }

  static std::string CodeOf(const base::Status& status) {
    if (status) return "ok";
    return updateErrorCode(status.error()).value_or(status.error().message());
  }
  // Looks at the error alone. A rollback that succeeds returns an ok status, gives "" here and
  // carries the Core's code in the result's CoreStartFailure instead.
  static std::string StartFailureOf(const base::Status& status) {
    if (status) return "";
    const auto* detail = base::As<UpdateError>(status.error());
    return detail ? detail->CoreStartFailure : "";
  }

  // The order of these members matters, since they are initialised from top to bottom: updateStore
  // needs the paths under dir, and preparer keeps a reference to script.
  base::TempDir dir;
  std::shared_ptr<ScriptedUpdateStore> updateStore = std::make_shared<ScriptedUpdateStore>(StorePaths());
  UpdateScript script{calls};
  std::shared_ptr<FakePreparer> preparer = std::make_shared<FakePreparer>(script);
};

}  // namespace trelm::guardian::testing
