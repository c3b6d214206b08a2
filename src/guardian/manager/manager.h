// The Guardian's protection state machine. One Manager lives as long as the daemon; every
// protection change (on, off, migration, a Core restart or replacement, a reconcile action, an
// update hand-over, a path recovery) runs while holding its single mutation slot and ends by
// publishing a status document.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "coreapi/records.h"
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/plan.h"
#include "guardian/contract/controller.h"
#include "guardian/contract/settings_controller.h"
#include "guardian/dns/dns_manager.h"
#include "guardian/manager/collaborators.h"
#include "guardian/manager/reconcile_port.h"
#include "guardian/manager/update_recovery.h"
#include "guardian/process/health.h"
#include "guardian/process/process.h"
#include "guardian/process/runner.h"
#include "guardian/store/store.h"
#include "guardian/recovery/core_path.h"
#include "guardian/recovery/scheduler.h"
#include "guardian/recovery/transaction.h"
#include "guardian/underlay/observer.h"
#include "guardianapi/status.h"
#include "tristate/tristate.h"

namespace trelm::guardian {

class PreparedUpdate;
class UpdatePreparer;
struct Transaction;
struct updateJournal;

// An update's result together with its failure: a rolled-back update can fail (its DNS
// takeover did) and still report the phase it reached.
struct UpdateOutcome {
  guardianapi::UpdateResult result;
  base::Status status;
};

// A Core started for an update and proven healthy, not yet accepted.
struct StartedUpdateCore {
  Process process;
  coreapi::RuntimeState state;
};

// "protected" is never published while the barrier's reject routes (longer than the capture
// halves) send every connection nowhere.
inline const base::Sentinel ErrCaptureMasked{"the barrier's reject routes mask the capture"};

inline constexpr std::chrono::seconds kDefaultRestartTimeout{25};
inline constexpr std::chrono::seconds kDefaultCleanupTimeout{25};
inline constexpr std::chrono::seconds kUpdateHandoverTimeout{60};
inline constexpr std::chrono::milliseconds kCoreScanSettle{300};
inline constexpr std::chrono::seconds kStartFailureReadLimit{8};
inline constexpr std::string_view kPFTokenPath = "/var/run/trelm/pf.token";

struct ManagerOptions {
  std::shared_ptr<IncidentReporter> Reporter;
  std::shared_ptr<DesiredStore> Store;
  std::shared_ptr<CoreRunner> Runner;
  std::shared_ptr<HealthGate> Health;
  std::shared_ptr<guardian::Barrier> Barrier;
  std::shared_ptr<DNSManager> DNS;
  std::shared_ptr<LegacyCoreLifecycle> Legacy;
  guardian::BarrierContext BarrierContext;
  std::shared_ptr<guardian::GatewayProvider> GatewayProvider;
  std::function<void()> Throughput;
  std::function<void()> ClearCoreResidue;
  std::string CoreVersion;
  std::chrono::nanoseconds RestartTimeout{0};
  std::chrono::nanoseconds CleanupTimeout{0};
  std::int64_t GuardianProtocol = 0;
  bool AdoptCoreAcrossVersions = false;
  std::function<std::optional<guardian::ConfiguredTransport>()> ConfiguredTransport;
  std::function<std::optional<std::vector<std::string>>(const base::Context&)> ConfiguredServerBypass;
  std::function<void(const base::Context&, std::string_view)> RouterModeHook;
  std::function<base::Status()> ReleaseRouterGuard;
  // The Core's path recovery; by default the runner's, when it offers one.
  std::shared_ptr<CorePathClient> CorePath;
  // The platform side of an update; the macOS preparer unless another is given.
  std::shared_ptr<guardian::UpdatePreparer> UpdatePreparer;

  // Replaceable for tests; the product leaves them empty.
  // The Core scans; the runner's own when it offers them.
  std::shared_ptr<CoreScanner> Scanner;
  // Where time comes from (the start time, the scan settle, the restart and clean-up budgets).
  base::Clock* Clock = nullptr;
  // Clears pf state an earlier Core left: (flushed, error).
  std::function<std::pair<bool, base::Status>(const base::Context&)> FlushStalePF;
  // Removes a barrier nobody owns; by default the left barrier is taken as this Guardian's own
  // and removed whole.
  std::function<base::Status(const base::Context&)> ClearOrphanBarrier;
  // Whether the barrier's reject routes stand in the routing table; by default the route of
  // the barrier's probe address is looked up.
  std::function<tristate::Tristate(const base::Context&)> BarrierInTable;
  // The path recovery's clock is Clock; its attempt tokens and retry wait are replaceable.
  PathRecoverySchedulerOptions PathRecovery;
};

class Manager final : public Controller,
                      public MigrationController,
                      public PublishedIntentReporter,
                      public RecoveryLifecycle,
                      public UpdateController,
                      public PathRecoveryController,
                      public PathRecoveryStatusController,
                      public PathRecoveryLifecycle,
                      public PathRecoveryRetirer,
                      public SettingsController,
                      public UpdateRecovery {
 public:
  static base::Result<std::shared_ptr<Manager>> NewManager(ManagerOptions options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Controller
  base::Status Up(const base::Context& ctx, const ChangeOrigin& origin) override;
  base::Status Down(const base::Context& ctx, const ChangeOrigin& origin) override;
  guardianapi::Status Status() override;

  std::optional<PublishedIntentRecord> PublishedIntent() override;

  // Takes protection over from a legacy Core service behind a barrier to the request's servers.
  base::Status Migrate(const base::Context& ctx, const guardianapi::MigrationRequest& request) override;

  // Swaps in the staged update behind the barrier, rolling back by itself when the new
  // version's Core does not take over.
  base::Result<guardianapi::UpdateResult> Update(const base::Context& ctx,
                                                 const guardianapi::UpdateRequest& request) override;

  // The interrupted-update decision every recovery pass runs first, with the slot held: an
  // update a crash cut short is finished, rolled back, cleaned up or left for the user.
  base::Status RecoverUpdateLocked(const base::Context& ctx) override;

  // Network path recovery: the manager's one scheduler, shared with the underlay observer.
  std::shared_ptr<underlay::RecoveryRequester> PathRecoveries() const;
  guardianapi::RecoverySnapshot CurrentPathRecovery() override;
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const guardianapi::RecoveryRequest& request) override;
  PathRecoveryStatus CurrentPathRecoveryStatus() override;
  void BeginPathRecoveryShutdown() override;
  base::Status WaitForPathRecoveries(const base::Context& ctx) override;
  bool RetireSupersededPathRecovery() override;

  void BeginRecoveryShutdown() override;
  base::Status WaitForRecoveries(const base::Context& ctx) override;

  // The settings restart: the running Core replaced behind the barrier.
  base::Result<std::string> RestartCoreForSettings(const base::Context& ctx) override;

  // Wakes the reconcile loop; a wake already pending absorbs this one.
  void wakeReconcile();

  // Called after every status document the manager sets, with none of its locks held. The
  // local API is built after the manager and hooks its publisher here, so that a state as
  // short as the barrier's hold during a Core restart still reaches the long polls.
  void OnStatusPublished(std::function<void()> hook);

  // Startup recovery: Begin before serving, then RunStartupRecovery, then Recover after each
  // failure (RunStartupRecoveryWithRetries drives both), Abort when the daemon fails to start.
  void BeginStartupRecovery();
  base::Status RunStartupRecovery(const base::Context& ctx);
  void AbortStartupRecovery();
  base::Status Recover(const base::Context& ctx);
  base::Status RunStartupRecoveryWithRetries(const base::Context& ctx);
  // What the reconcile loop drives; it lives no longer than the manager.
  std::unique_ptr<ReconcilePort> ReconcilePortForLoop();

  // The interrupted-update recovery run first in every pass; the manager's own journal
  // recovery unless replaced (none given puts that back).
  void SetUpdateRecovery(std::shared_ptr<UpdateRecovery> recovery);

 private:
  friend class ManagerProbe;
  friend class RecoveryProbe;
  friend class PathRecoveryProbe;
  class ReconcileAccess;
  class PathRecoveryPort;
  // A path-recovery fence open for the rest of a scope.
  class PathRecoveryFence;
  class ReconcileSlotHold;

  enum barrierProof : std::uint8_t {
    barrierProofNone = 0,
    barrierProofAttempted = 1,
    barrierProofInstalled = 2,
    barrierProofReleaseFailed = 3,
    barrierProofRemoveFailed = 4,
  };
  using barrierCredential = std::uint64_t;
  struct BarrierOwnership {
    barrierProof proof = barrierProofNone;
    barrierCredential credential = 0;
    guardian::BarrierContext context;
  };

  enum upOrigin : int {
    upOriginUnspecified = 0,
    upOriginUser = 1,
    upOriginStartupRecovery = 2,
  };

  // An admitted background recovery: its context and the call that ends it.
  struct AdmittedRecovery {
    base::Context ctx;
    std::function<void()> done;
  };

  // The start context of a Core start and the release of the time it reserved for clean-up.
  struct CleanupReservation {
    base::Context start;
    base::Context caller;
    base::CancelFunc release;
  };

  explicit Manager(ManagerOptions options);

  // Status and slot.
  base::Status acquireMutation(const base::Context& ctx);
  void releaseMutation();
  void setStatus(guardianapi::Status status);
  // Runs the published-status hook: the status is composed again from what it shows now.
  void announceStatus();
  void needsAttention(std::string_view desired, std::string_view code);
  void recordReconcileRound(guardianapi::ReconcileReport report);
  // The slot acquired for the rest of a scope.
  class MutationHold;

  // Ownership latch and Core scans.
  void latchUncertain(const Process& process, std::optional<base::Error> cause);
  void retainUncertain(const Process& process, std::optional<base::Error> cause);
  base::Status recheckOwnershipUncertain(std::string_view hop);
  void clearOwnershipLatch(const Process& latched_on_entry, std::uint64_t seq_on_entry);
  void clearUncertaintyAfterProof(const Process& process);
  std::pair<bool, std::string> confirmCoreStopped();
  std::pair<bool, std::string> confirmNoCoreForRelease();
  guardianapi::ReconcileCoreScan measureRunningCores();
  base::Error uncertainError(std::optional<base::Error> cause) const;

  // Barrier ownership.
  void recordBarrierAttempt(const guardian::BarrierContext& context);
  base::Status installBarrier(const base::Context& ctx, const guardian::BarrierContext& context);
  base::Status releaseBarrierToCore(const base::Context& ctx);
  base::Status removeBarrier(const base::Context& ctx);
  base::Result<guardian::BarrierContext> barrierContextForRuntime(const base::Context& ctx,
                                                                  const coreapi::RuntimeState& state);
  base::Status installBarrierForRecovery(const base::Context& ctx, const coreapi::RuntimeState& state);
  base::Status retainMigrationBarrier(const base::Context& ctx, const guardian::BarrierContext& context);
  void reopenBlockOnlyBarrierToServers(const base::Context& ctx);
  void holdBarrierAfterFailedStart(const base::Context& ctx, const coreapi::RuntimeState& state);
  std::vector<std::string> withConfiguredServerBypass(const base::Context& ctx,
                                                      const std::vector<std::string>& known);
  guardian::BarrierContext blockOnlyFallbackContext() const;
  void advanceBarrierGeneration();
  // A context that ignores the caller's end and lasts the clean-up time-out.
  base::CancelableContext cleanupContext(const base::Context& ctx) const;

  // A barrier a killed Guardian left in the table: taken as this one's own (proof "installed"),
  // so that it is released to a proven Core or removed like any barrier of its own.
  bool adoptLeftBarrier(const base::Context& ctx);
  guardian::BarrierContext leftBarrierContext(const base::Context& ctx);
  base::Status removeLeftBarrier(const base::Context& ctx);
  // A reconcile round saw a barrier: with protection wanted it is held, and handed to the Core
  // at once when a proven Core already protects.
  void holdLeftBarrierForRound(const base::Context& ctx);
  // Fails with ErrCaptureMasked while a reject route of the barrier stands in the table.
  base::Status requireCaptureUnmasked();
  base::Status failProtectedPublication(const base::Context& ctx, const base::Error& err,
                                        const coreapi::RuntimeState& state);
  // DNS takeover.
  void keepDNSStatus(const DNSStatus& status);
  base::Status ensureDNSManaged(const base::Context& ctx, const coreapi::RuntimeState& state);
  base::Status reconcileManageDNS(const base::Context& ctx);
  base::Status restoreDNS(const base::Context& ctx);
  base::Status failDNSActivation(const base::Context& ctx, std::string_view code, base::Error cause,
                                 const coreapi::RuntimeState& state);
  void needsAttentionUnlessDNSActivationFailure(std::string_view code);

  // Starting the Core behind the barrier.
  base::Result<coreapi::RuntimeState> startCoreLockedWithBarrierRelease(const base::Context& ctx,
                                                                        bool release);
  std::pair<coreapi::RuntimeState, base::Status> waitHealthy(const base::Context& ctx,
                                                             const Process& process);
  std::pair<coreapi::RuntimeState, base::Status> waitAdoptable(const base::Context& ctx,
                                                               const Process& process);
  base::Status acceptHealthy(const base::Context& ctx, bool release, const Process& process,
                             const coreapi::RuntimeState& state);
  base::Status setProtectedStatus(std::string_view phase, std::int64_t pid,
                                  std::string_view core_version, std::string_view last_error);
  void publishBarrierActive(std::int64_t pid, std::string_view core_version);
  base::Status requireLegacyReleased(const base::Context& ctx);
  base::Result<CleanupReservation> reserveCleanup(const base::Context& ctx);
  base::Status cleanupCoreAfterFailedStart(const base::Context& ctx, const Process& process,
                                           const coreapi::RuntimeState& state);
  base::Status cleanupStartedCore(const base::Context& ctx, const Process& process);
  base::Status forceCleanupStartedCore(const base::Context& ctx, const Process& process);
  base::Result<Process> startRunner(const CleanupReservation& reservation,
                                    const CoreStartOptions& options);
  std::string coreReportedStartFailure(const base::Context& ctx, const CleanupReservation& reservation,
                                       const Process& process, base::TimePoint since);
  void flushStalePFBeforeStart(const base::Context& ctx);
  void reassertBypassBeforeStart(const base::Context& ctx);
  void rememberServerRoutesBeforeStart(const base::Context& ctx);

  // The Core's device, held while a Core protects so that its crash leaves packets in it.
  base::Status holdCoreDevice(const base::Context& ctx, const Process& process,
                              const coreapi::RuntimeState& state);
  void dropCoreDevice(std::string_view why);

  // Unexpected Core exit.
  // The process with its exit watch and one monitor task: the watch already kept for the same
  // Core when there is one, so adopting it again starts no second watch.
  Process watchedCore(const Process& process);
  void monitor(const base::Context& ctx, const Process& process);
  void handleUnexpectedExit(base::Error exit_error, const Process& process);

  // Turning protection on.
  base::Status upLocked(const base::Context& ctx, upOrigin origin);
  // Stores "on" unless it is stored already; needs attention when the store fails.
  base::Status storeDesiredOn();
  base::Status clearMaintenanceHold(std::string_view by);
  // The Core the process record names (PID 0 when none); a failure is published.
  base::Result<Process> recordedCore(const base::Context& ctx);
  base::Status adoptExistingCore(const base::Context& ctx, const Process& existing);

  // Replacing a running Core.
  std::pair<bool, base::Status> restartCoreBehindBarrierLocked(const base::Context& ctx,
                                                               std::string_view event,
                                                               const coreapi::RuntimeState& running);
  bool adoptedCoreRunsStaleLinks(const coreapi::RuntimeState& state);

  // Turning protection off.
  base::CancelableContext downRestoreContext(const base::Context& ctx) const;
  base::Status reportStopped(std::string_view hop);
  base::Status recoverFromFailedDNSRestore(const base::Context& ctx, std::string_view desired, bool maintenance,
                                           const base::Error& restore_error);

  // Migration from a legacy Core service.
  BarrierContext withTodaysGateway(const base::Context& ctx, BarrierContext context);
  base::Status keepBarrierAfterLegacyRemovalFailure(const base::Context& ctx, const base::Error& removal);
  base::Status stopRecordedCoreBehindBarrier(const base::Context& ctx);

  // Startup recovery.
  base::Status runRecoveryPass(const base::Context& ctx);
  base::Status recoverLocked(const base::Context& ctx);
  base::Status acquireRecoverySlot(const base::Context& ctx);
  void migrateLegacyIntentOnce();
  void cancelStartupRecoveryPass();
  // Closes the fence BeginStartupRecovery opened, once.
  void closeStartupFence();
  // A user's Down is accepted: every start-up recovery pass, the one waiting for the slot
  // included, stops before it can touch the barrier or the desired state again.
  void stopStartupRecoveryForDown(bool maintenance);
  bool startupRecoveryStoppedByUser();
  void settleStartupRecoveryByUser(bool maintenance);
  void setRecoveryBlocked(bool blocked);
  base::Result<IntentSnapshot> loadIntentSnapshot(base::TimePoint now);

  // Recovery admission.
  std::optional<AdmittedRecovery> admitRecovery();
  void finishRecovery();

  // Background tasks (exit monitors, latch proofs): joined when the manager goes.
  void startTask(std::function<void(const base::Context&)> body);

  // Update hand-over (admission, the hand-over proper, its rollback and failure).
  UpdateOutcome update(const base::Context& ctx, const guardianapi::UpdateRequest& request);
  base::Status acquireUpdateOperation(const base::Context& ctx);
  void releaseUpdateOperation();
  class UpdateHold;
  base::Status updateBlocked() const;
  bool readyForUpdate(const guardianapi::UpdateRequest& request);
  UpdateOutcome prepareAndHandOver(const base::Context& ctx, const guardianapi::UpdateRequest& request);
  UpdateOutcome updatePreparedLocked(const base::Context& ctx, PreparedUpdate& prepared,
                                     const guardianapi::UpdateRequest& request, const BarrierContext& context);
  UpdateOutcome commitHandedOver(const base::Context& ctx, Transaction& journal, PreparedUpdate& prepared,
                                 const guardianapi::UpdateRequest& request, const StartedUpdateCore& core);
  base::Result<StartedUpdateCore> startUpdateCore(const base::Context& ctx, std::string_view version);
  base::CancelableContext reserveRollback(const base::Context& ctx) const;
  UpdateOutcome rollbackUpdate(const base::Context& ctx, Transaction& journal, PreparedUpdate& prepared,
                               std::string_view cause, const guardianapi::UpdateRequest& request,
                               const BarrierContext& context, std::string_view start_failure);
  UpdateOutcome failUpdate(std::string_view code, bool core_activated, bool rolled_back, Transaction& journal,
                           const guardianapi::UpdateRequest& request);
  guardianapi::UpdateResult updateResult(const guardianapi::UpdateRequest& request, std::string_view phase,
                                         bool core_activated, bool rolled_back);
  updateJournal journalSteps();
  // A Core of an update taken as the current one behind the barrier, its device held.
  base::Status acceptUpdateCore(const base::Context& ctx, const StartedUpdateCore& core);
  // The DNS code a failed acceptance published, else `fallback`.
  std::string acceptFailureCode(std::string_view fallback);

  // Interrupted-update recovery at start-up and its completions.
  base::Status recoverUpdateLocked(const base::Context& ctx);
  void giveBackWhatAKilledGuardianLeft(const base::Context& ctx);
  base::Status recoverJournal(const base::Context& ctx, Transaction& journal);
  BarrierContext storedRecoveryBarrier(const base::Context& ctx);
  // The preparer's remains of updates no journal names, when it can leave any.
  void sweepUnjournaledUpdates();
  base::Status holdRollbackForTheNextPass(const Transaction& journal, std::string_view code, const base::Error& cause);
  base::Status failMalformedUpdateRecovery(const base::Context& ctx, const BarrierContext& context);
  bool protectionWantedOff();
  base::Status failUpdateRecoveryWhileOff(const base::Context& ctx, std::string_view code);
  base::Status failCleanupOnlyRecovery(const base::Context& ctx, std::string_view code,
                                       const BarrierContext& context);
  base::Status clearReceiptBackedTransaction(const Transaction& journal);
  base::Status settleDiscardedPreparedUpdate(const Transaction& journal);
  base::Status recoverUpdateNeedingAttention(const base::Context& ctx, Transaction& journal,
                                             PreparedUpdate& rebuilt, const BarrierContext& context);
  base::Status retryFailedDNSTakeover(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                      const BarrierContext& context, std::string_view code);
  base::Status recoverPreparedBarrierIntent(const base::Context& ctx, Transaction& journal,
                                            PreparedUpdate& rebuilt, const BarrierContext& context);
  base::Status recoverUpdateRollback(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                     const BarrierContext& context);
  base::Status recoverCommittedUpdate(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                      const BarrierContext& context);
  base::Status recoverTerminalUpdate(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                     std::string_view version);
  // The barrier handed to the accepted Core, protection published with the journal's phase
  // and last error, the journal closed with `outcome`.
  base::Status finishRecoveredUpdate(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                     std::string_view version, const StartedUpdateCore& core);
  base::Result<StartedUpdateCore> adoptOrStartRecoveredCore(const base::Context& ctx, std::string_view version);
  base::Status failRecoveredUpdate(Transaction& journal, std::string_view code);
  base::Status installRecoveryBarrier(const base::Context& ctx, const BarrierContext& context);
  // The context itself when it plans, else the block-only one with its gateway and devices.
  static BarrierContext plannedOrBlockOnly(const BarrierContext& context);
  // Recovery barrier, bypass routes and (unless skipped) the protocol check before a completion.
  base::Status prepareCompletion(const base::Context& ctx, PreparedUpdate& rebuilt, const BarrierContext& context,
                                 bool check_protocol);

  // Network path recovery: fences, retirement, and one attempt under the mutation slot.
  void startPathRecovery(PathRecoverySchedulerOptions options);
  void beginPathRecoveryTransition(pathRecoveryTransition kind);
  void endPathRecoveryTransition();
  bool pathRecoveryBusy();
  void publishCorePathRecovery(std::string_view id, const coreapi::PathRecoverySnapshot& progress);
  void retireCompletedPathRecovery();
  bool retireFailedPathRecovery(std::string_view reason);
  void retireContradictedPathRecovery(const observe::ObservedState& observed);
  guardianapi::RecoverySnapshot executePathRecovery(const base::Context& ctx, pathRecoveryTransaction& transaction);
  CorePathResult callCorePath(const base::Context& ctx, const pathRecoveryTransaction& transaction);
  guardianapi::RecoverySnapshot commitAfterCorePathRecovery(const base::Context& ctx,
                                                            pathRecoveryTransaction& transaction,
                                                            coreapi::PathRecoverySnapshot core);
  base::Status provePathRecoveryBarrier(const base::Context& ctx, pathRecoveryTransaction& transaction);
  bool pathRecoveryBarrierCredentialCurrent(std::uint64_t credential) const;
  void recordPathRecoveryProtectionFailure(pathRecoveryTransaction& transaction,
                                           const BarrierOwnership& before) const;

  base::Clock& clock() const { return *clock_; }
  base::Context background() const { return base::Context::Background(*clock_); }

  // Copies of the options.
  std::function<void()> throughput_;
  std::function<void()> clearCoreResidue_;
  std::function<std::optional<guardian::ConfiguredTransport>()> configuredTransport_;
  std::function<std::optional<std::vector<std::string>>(const base::Context&)> configuredServerBypass_;
  std::function<void(const base::Context&, std::string_view)> routerModeHook_;
  std::function<base::Status()> releaseRouterGuard_;
  bool adoptAcrossVersions_ = false;

  // The mutation slot: free while mutation_free_ is set.
  std::mutex mutation_mu_;
  std::condition_variable mutation_cv_;
  bool mutation_free_ = false;
  // The update slot, taken by the update hand-over.
  std::mutex update_mu_;
  std::condition_variable update_cv_;
  bool update_free_ = false;
  // The running reconcile loop's own wake, called by wakeReconcile.
  std::mutex reconcile_wake_mu_;
  std::function<void()> reconcile_wake_hook_;

  std::atomic<std::int32_t> startCoreAttempts_{0};
  std::atomic<std::int64_t> lastStartCoreAttempt_{0};

  std::shared_mutex statusMu_;
  std::mutex published_hook_mu_;  // guards published_hook_
  std::function<void()> published_hook_;

  std::shared_ptr<DesiredStore> store_;
  std::shared_ptr<CoreRunner> runner_;
  std::shared_ptr<IncidentReporter> reporter_;
  std::shared_ptr<HealthGate> health_;
  std::shared_ptr<guardian::Barrier> barrier_;
  std::shared_ptr<DNSManager> dns_;
  std::shared_ptr<LegacyCoreLifecycle> legacy_;
  std::shared_ptr<guardian::GatewayProvider> gatewayProvider_;
  std::shared_ptr<CoreScanner> scanner_;
  std::string coreVersion_;
  base::Clock* clock_ = nullptr;

  std::function<std::pair<bool, base::Status>(const base::Context&)> flushStalePF_;
  std::function<base::Status(const base::Context&)> clearOrphanBarrier_;
  std::function<tristate::Tristate(const base::Context&)> barrierInTable_;

  DNSStatus dnsStatus_;
  guardian::BarrierContext barrierContext_;
  std::chrono::nanoseconds restartTimeout_{kDefaultRestartTimeout};
  std::chrono::nanoseconds cleanupTimeout_{kDefaultCleanupTimeout};
  std::chrono::nanoseconds updateHandoverTimeout_{kUpdateHandoverTimeout};
  UpdateStore* updates_ = nullptr;
  std::optional<Paths> updatePaths_;
  std::shared_ptr<guardian::UpdatePreparer> preparer_;
  std::int64_t guardianProtocol_ = 1;

  Process current_;
  // The device of the Core that protects now, or of the one that died until the barrier
  // stands in for it.
  struct HeldCoreDevice {
    Process owner;
    CoreDeviceHold device;
  };
  std::optional<HeldCoreDevice> heldDevice_;
  std::optional<base::Error> uncertainCause_;
  std::uint64_t uncertainSeq_ = 0;
  coreapi::RuntimeState runtime_;
  guardianapi::Status status_;
  BarrierOwnership barrierOwnership_;
  barrierCredential barrierGeneration_ = 0;
  bool recoveryBlocked_ = false;
  bool updateAttentionBlocked_ = false;
  // The code the update that needs attention was published with.
  std::string updateAttentionCode_;
  std::once_flag legacyIntentOnce_;
  // The startup recovery's pass in flight (a user's Down cuts it short) and whether a user's
  // Down has settled the recovery, so that the retries stop.
  std::mutex startupPassMu_;
  std::optional<base::CancelFunc> startupPassCancel_;
  bool startupSettledByUser_ = false;
  // From BeginStartupRecovery until a pass succeeds: the passes are still being retried.
  bool startupRecoveryOpen_ = false;
  bool startupFenceOpen_ = false;
  // From BeginStartupRecovery until the first pass takes it, the mutation slot is held for
  // that pass: a request that arrives first waits for it instead of being refused as if it
  // had failed. A Down in that time cuts the pass short as soon as it starts.
  enum class FirstPassSlot { kNotHeld, kHeld, kHeldAndCancelled };
  FirstPassSlot firstPassSlot_ = FirstPassSlot::kNotHeld;
  // Empty: the manager's own RecoverUpdateLocked.
  std::shared_ptr<UpdateRecovery> updateRecovery_;
  std::shared_ptr<CorePathClient> corePath_;
  std::unique_ptr<PathRecoveryHost> pathRecoveryPort_;
  // Made last in the constructor and closed first in the destructor: its worker calls back
  // into everything above.
  std::shared_ptr<PathRecoveryScheduler> pathRecovery_;
  HoldObserver holdLog_;

  std::mutex recoveryMu_;
  base::Context recoveryContext_;
  base::CancelFunc cancelRecovery_;
  bool recoveryAccepting_ = true;
  int recoveryActive_ = 0;
  std::condition_variable recoveryDrainedCv_;
  bool recoveryClosed_ = false;

  std::optional<guardianapi::ReconcileReport> reconcileReport_;
  std::atomic<std::uint64_t> lastErrorGeneration_{0};

  // Background tasks.
  struct Task {
    base::Thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasks_mu_;
  base::CancelableContext tasks_ctx_;
  std::vector<Task> tasks_;
};

class Manager::PathRecoveryFence {
 public:
  PathRecoveryFence(Manager& manager, pathRecoveryTransition kind);
  ~PathRecoveryFence();
  PathRecoveryFence(const PathRecoveryFence&) = delete;
  PathRecoveryFence& operator=(const PathRecoveryFence&) = delete;

 private:
  Manager& manager_;
};

// Holds the update slot until the end of the scope.
class Manager::UpdateHold {
 public:
  explicit UpdateHold(Manager& manager) : manager_(manager) {}
  ~UpdateHold() { manager_.releaseUpdateOperation(); }
  UpdateHold(const UpdateHold&) = delete;
  UpdateHold& operator=(const UpdateHold&) = delete;

 private:
  Manager& manager_;
};

// Holds the mutation slot until the end of the scope.
class Manager::MutationHold {
 public:
  explicit MutationHold(Manager& manager) : manager_(manager) {}
  ~MutationHold() { manager_.releaseMutation(); }
  MutationHold(const MutationHold&) = delete;
  MutationHold& operator=(const MutationHold&) = delete;

 private:
  Manager& manager_;
};

}  // namespace trelm::guardian
