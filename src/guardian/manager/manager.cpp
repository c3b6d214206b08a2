/*
 * Builds and ends the Manager and holds the machinery its operations share. Construction checks
 * the required options, fills in defaults for optional ones, sets a first status of "off" and
 * starts path recovery last. Operations that change state pass one at a time through
 * acquireMutation and releaseMutation. A status is written under statusMu_ by setStatus and
 * announced after the lock is dropped, and needsAttention builds on that to publish failures.
 * Background tasks run under one context, which the destructor cancels before it gives the tasks
 * up.
 */
#include "guardian/manager/manager.h"

#include "base/log.h"
#include "guardian/contract/errors.h"
#include "guardian/manager/composed_status.h"
#include "guardian/update/macos_preparer.h"
#include "observe/live_deps.h"
#include "observe/observe.h"
#include "pfreset/driver.h"

namespace trelm::guardian {
namespace {

// Names the first absent dependency. The constructor uses some of these at once, such as the DNS
// manager for its baseline, so this check has to come before it. Options not listed here may be
// left out.
base::Status MissingOption(const ManagerOptions& options) {
  if (!options.Store) return base::Fail(base::Error("guardian desired store required"));
  if (!options.Runner) return base::Fail(base::Error("guardian Core runner required"));
  if (!options.Health) return base::Fail(base::Error("guardian health gate required"));
  if (!options.Barrier) return base::Fail(base::Error("guardian barrier required"));
  if (!options.DNS) return base::Fail(base::Error("guardian DNS manager required"));
  if (options.CoreVersion.empty()) return base::Fail(base::Error("guardian Core version required"));
  return base::Ok();
}

// Zero and negative budgets both count as not given: a RestartTimeout of 0 becomes
// kDefaultRestartTimeout, while 1ns is kept.
std::chrono::nanoseconds DefaultedBudget(std::chrono::nanoseconds given, std::chrono::nanoseconds fallback) {
  return given > std::chrono::nanoseconds::zero() ? given : fallback;
}

// The configured gateway, when no provider is given.
std::shared_ptr<GatewayProvider> ConfiguredGatewayProvider(std::string gateway) {
  return std::make_shared<GatewayProviderFunc>(
      [gateway = std::move(gateway)](const base::Context&) -> base::Result<std::string> {
        // An empty gateway fails at the time of the lookup, not at construction, so a manager
        // without a configured gateway can still be built.
        if (gateway.empty()) return base::Fail(base::Error("default gateway unavailable"));
        return gateway;
      });
}

// The scans of the runner, when it offers them.
class RunnerScanner final : public CoreScanner {
 public:
  // Shares ownership of the runner, so the runner lives at least as long as the scanner.
  explicit RunnerScanner(std::shared_ptr<ExecCoreRunner> runner) : runner_(std::move(runner)) {}
  base::Result<std::vector<Process>> ScanRunning() override { return runner_->ScanRunning(); }
  base::Result<std::vector<Process>> ScanRunningObserved() override {
    return runner_->ScanRunningObserved();
  }

 private:
  std::shared_ptr<ExecCoreRunner> runner_;
};

std::pair<bool, base::Status> FlushStalePFWithSystemTool(const base::Context& ctx) {
  pfreset::FlushStaleResult result = pfreset::FlushStaleDarwin(ctx, std::string(kPFTokenPath));
  // The found flag is passed on with the error too, so a caller can tell a stale entry that could
  // not be flushed from a failure with nothing found.
  if (result.err) return {result.found, base::Fail(*result.err)};
  return {result.found, base::Ok()};
}

// The answer keeps its third value. Adoption and the check before "protected" act on True alone,
// so Unknown neither claims a barrier nor reports a masked capture.
tristate::Tristate BarrierInTheRoutingTable(const base::Context& ctx) {
  return observe::BarrierPresent(ctx, observe::LiveDeps(""));
}

}  // namespace

base::Result<std::shared_ptr<Manager>> Manager::NewManager(ManagerOptions options) {
  if (auto missing = MissingOption(options); !missing) return base::Fail(missing.error());
  return std::shared_ptr<Manager>(new Manager(std::move(options)));
}

// The clock is held by pointer and not owned, so one that is passed in must outlive the manager.
// The contexts are built from *clock_, and members are initialised in the order the class declares
// them, so clock_ has to stay declared before them. Options the body still reads, such as
// UpdatePreparer, CorePath and PathRecovery, must not be moved from in the list.
Manager::Manager(ManagerOptions options)
    : throughput_(std::move(options.Throughput)),
      clearCoreResidue_(std::move(options.ClearCoreResidue)),
      configuredTransport_(std::move(options.ConfiguredTransport)),
      configuredServerBypass_(std::move(options.ConfiguredServerBypass)),
      routerModeHook_(std::move(options.RouterModeHook)),
      releaseRouterGuard_(std::move(options.ReleaseRouterGuard)),
      adoptAcrossVersions_(options.AdoptCoreAcrossVersions),
      store_(std::move(options.Store)),
      runner_(std::move(options.Runner)),
      reporter_(std::move(options.Reporter)),
      health_(std::move(options.Health)),
      barrier_(std::move(options.Barrier)),
      dns_(std::move(options.DNS)),
      legacy_(std::move(options.Legacy)),
      gatewayProvider_(std::move(options.GatewayProvider)),
      scanner_(std::move(options.Scanner)),
      coreVersion_(std::move(options.CoreVersion)),
      clock_(options.Clock ? options.Clock : &base::RealClock()),
      flushStalePF_(std::move(options.FlushStalePF)),
      clearOrphanBarrier_(std::move(options.ClearOrphanBarrier)),
      barrierInTable_(std::move(options.BarrierInTable)),
      barrierContext_(options.BarrierContext),
      restartTimeout_(DefaultedBudget(options.RestartTimeout, kDefaultRestartTimeout)),
      cleanupTimeout_(DefaultedBudget(options.CleanupTimeout, kDefaultCleanupTimeout)),
      guardianProtocol_(options.GuardianProtocol > 0 ? options.GuardianProtocol : 1),
      recoveryContext_(base::Context::Background(*clock_)),
      tasks_ctx_(base::WithCancel(base::Context::Background(*clock_))) {
  // A view into store_, which keeps the ownership. It is null when the store does not also
  // implement UpdateStore.
  updates_ = dynamic_cast<UpdateStore*>(store_.get());
  preparer_ = options.UpdatePreparer ? std::move(options.UpdatePreparer) : std::make_shared<macOSUpdatePreparer>();
  if (auto* paths = dynamic_cast<GuardianPathsProvider*>(store_.get())) updatePaths_ = paths->guardianPaths();
  if (!gatewayProvider_) gatewayProvider_ = ConfiguredGatewayProvider(barrierContext_.Gateway);
  // Only an ExecCoreRunner can stand in for a scanner. With any other runner and no scanner given,
  // scanner_ stays null.
  if (!scanner_) {
    if (auto exec = std::dynamic_pointer_cast<ExecCoreRunner>(runner_)) {
      scanner_ = std::make_shared<RunnerScanner>(std::move(exec));
    }
  }
  if (!flushStalePF_) flushStalePF_ = FlushStalePFWithSystemTool;
  // removeLeftBarrier first consults barrierInTable_, which is set just below; that is in time
  // because this callback only runs later.
  if (!clearOrphanBarrier_) clearOrphanBarrier_ = [this](const base::Context& ctx) { return removeLeftBarrier(ctx); };
  if (!barrierInTable_) barrierInTable_ = BarrierInTheRoutingTable;
  auto recovery = base::WithCancel(base::Context::Background(*clock_));
  // Replaces the plain background context from the initialiser list with one the destructor can
  // cancel.
  recoveryContext_ = recovery.ctx;
  cancelRecovery_ = recovery.cancel;

  // Written without statusMu_, since no other thread has the manager yet. The DNS state is
  // normalised first because the status copies it.
  dnsStatus_.State = NormalizedDNSState(dns_->Baseline().State);
  status_ = ComposeStatus("off", guardianapi::kPhaseIdle, "off");
  status_.DNSState = dnsStatus_.State;
  status_.DNSManaged = dnsStatus_.State == "managed";

  corePath_ = options.CorePath ? std::move(options.CorePath) : std::dynamic_pointer_cast<CorePathClient>(runner_);

  // Both gates have to be open before path recovery starts, as an operation that waits on a closed
  // one would not get through.
  mutation_free_ = true;
  update_free_ = true;
  startPathRecovery(std::move(options.PathRecovery));
}

// New work is cut off first: path recovery is closed and both contexts are cancelled. The tasks
// are then swapped out and destroyed outside tasks_mu_, so a task that is just calling startTask
// can still take the lock.
Manager::~Manager() {
  pathRecovery_->Close();
  tasks_ctx_.cancel();
  cancelRecovery_();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

// Each start also sweeps out the tasks that have finished, so the list does not grow with every
// task ever run. The flag is shared by the thread and its entry and is set after the body returns,
// so a swept thread has no work left.
void Manager::startTask(std::function<void(const base::Context&)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  base::Context ctx = tasks_ctx_.ctx;
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](const Task& task) { return task.finished->load(); });
  tasks_.push_back(Task{base::Thread([body = std::move(body), ctx, finished] {
                          body(ctx);
                          finished->store(true);
                        }),
                        finished});
}

// Waits until the gate is free or the context is done. Each Ok has to be matched by one
// releaseMutation, or later callers wait until their contexts end.
base::Status Manager::acquireMutation(const base::Context& ctx) {
  auto busy = [&] {
    base::Error err = base::Errorf("{}: {}", ErrMutationBusy.text(),
                                   ctx.Err() ? ctx.Err()->message() : std::string("context canceled"));
    // The error carries both the sentinel and the context's own error, so callers can match on
    // either.
    err.WithSentinel(ErrMutationBusy);
    if (auto cause = ctx.Err()) err.WithCause(*cause);
    return base::Fail(std::move(err));
  };
  // Taking the mutex before notifying keeps a cancellation from slipping in between a waiter's
  // check and its sleep, where it would be lost. The registration is declared before the lock, so
  // the mutex is released before the registration is destroyed.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mutation_mu_);
    mutation_cv_.notify_all();
  });
  std::unique_lock lock(mutation_mu_);
  mutation_cv_.wait(lock, [&] { return mutation_free_ || ctx.Done(); });
  // A finished context wins even when the gate is free, and the gate is then left untouched.
  if (ctx.Done()) return busy();
  mutation_free_ = false;
  return base::Ok();
}

void Manager::releaseMutation() {
  {
    std::lock_guard lock(mutation_mu_);
    mutation_free_ = true;
  }
  // Wakes all waiters, because a single wake-up could go to one whose context has ended; it would
  // leave without taking the gate while the others slept on.
  mutation_cv_.notify_all();
}

guardianapi::Status Manager::Status() {
  std::shared_lock lock(statusMu_);
  guardianapi::Status copy = status_;
  // The round report is stored apart from the status and joined on here, so a caller sees the
  // latest one whichever status was last published.
  copy.Reconcile = guardianapi::Clone(reconcileReport_);
  return copy;
}

void Manager::setStatus(guardianapi::Status status) {
  // A status that came from Status() carries a copy of the report. Dropping it keeps status_ from
  // holding a stale one. The DNS fields are likewise taken from dnsStatus_, whatever the caller
  // filled in.
  status.Reconcile.reset();
  status.DNSState = dnsStatus_.State;
  status.DNSManaged = dnsStatus_.State == "managed";
  status.DNSService = dnsStatus_.Service;
  status.DNSServers = dnsStatus_.Servers;
  {
    std::unique_lock lock(statusMu_);
    // Zero means the caller did not set a generation, so the last one is kept rather than going
    // back to 0.
    if (status.LastErrorGeneration == 0) status.LastErrorGeneration = status_.LastErrorGeneration;
    status_ = std::move(status);
  }
  // Announced after the lock is dropped, so the hook can call Status() without a deadlock.
  announceStatus();
}

void Manager::announceStatus() {
  std::function<void()> published;
  {
    std::lock_guard lock(published_hook_mu_);
    // The hook is copied and then called outside the lock, so it may replace itself. A hook
    // replaced at that moment can still run once more.
    published = published_hook_;
  }
  if (published) published();
}

void Manager::OnStatusPublished(std::function<void()> hook) {
  std::lock_guard lock(published_hook_mu_);
  published_hook_ = std::move(hook);
}

// Publishing the same code twice reaches the reporter twice but raises the generation once: with
// the counter at 7, a new code makes it 8 and a repeat leaves it at 8.
void Manager::needsAttention(std::string_view desired, std::string_view code) {
  if (reporter_) {
    reporter_->Transition("needs_attention", code);
    reporter_->Record(fmt::format("attention:{}", code), IncidentFailure{.Code = std::string(code)});
  }
  // Starts from the published status, so fields not set below, such as the Core's PID, keep their
  // values.
  guardianapi::Status next = Status();
  next.SchemaVersion = guardianapi::kStatusSchemaVersion;
  next.Desired = std::string(desired);
  next.Phase = std::string(guardianapi::kPhaseNeedsAttention);
  // Only a proven barrier counts as "blocked". After a failed install or removal the proof is
  // another value, and the state is "needs_attention".
  next.ProtectionState = barrierOwnership_.proof == barrierProofInstalled ? "blocked" : "needs_attention";
  // A repeated publication of the code already shown is no new failure for the clients.
  if (next.LastError != code) next.LastErrorGeneration = ++lastErrorGeneration_;
  next.LastError = std::string(code);
  std::string protection = next.ProtectionState;
  setStatus(std::move(next));
  base::Log("guardian_needs_attention code={} desired={} protection={}", code, desired, protection);
}

void Manager::recordReconcileRound(guardianapi::ReconcileReport report) {
  // The clock is read once, so the time and its local offset belong to the same instant. The stamp
  // replaces any time the caller set. No announcement follows; the report shows up in the next
  // Status().
  base::TimePoint now = clock().Now();
  report.At = base::ZonedTime{now, base::LocalOffset(now)};
  std::unique_lock lock(statusMu_);
  reconcileReport_ = std::move(report);
}

void Manager::wakeReconcile() {
  std::function<void()> hook;
  {
    std::lock_guard lock(reconcile_wake_mu_);
    hook = reconcile_wake_hook_;
  }
  if (hook) hook();
}

}  // namespace trelm::guardian
