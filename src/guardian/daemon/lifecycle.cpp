/*
 * Runs the daemon's whole life: it checks the platform, builds the parts, starts the worker
 * threads, opens the socket and then blocks until the run context ends. Parts built before the
 * Manager share a ManagerCell that is filled later, and the workers and recovery tasks share one
 * run context, whose cancellation is the signal to stop. A restart is that same cancellation with
 * a flag set first. The order of steps in RunDaemon matters, since later steps copy options and
 * read slots that earlier ones filled.
 */
#include "guardian/daemon/lifecycle.h"

#include <filesystem>
#include <limits>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "config/config.h"
#include "doctor/judge.h"
#include "guardian/daemon/core_runtime.h"
#include "guardian/daemon/done_signal.h"
#include "guardian/daemon/fleet_member_wiring.h"
#include "guardian/fleet/fleet_collector.h"
#include "guardian/daemon/platform.h"
#include "guardian/doctor/collect.h"
#include "guardian/process/identity.h"
#include "guardian/rules/rule_origins.h"
#include "guardian/rules/rules_route.h"
#include "guardian/servers/servers_route.h"
#include "guardian/watch/live_watch.h"
#include "install/guardian_unit.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {

DaemonOptions PlatformDaemonOptions(std::string config_path) {
  return DaemonOptions{.ConfigPath = std::move(config_path),
                       .DNSListen = "127.0.0.1:53",
                       .SocketPath = std::string(kGuardianSocketPath)};
}

// The cell keeps its own copy of the record, so hooks added to the caller's ProtectionManager
// after this call do not reach readers of the cell.
void ManagerCell::Fill(ProtectionManager manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}

bool ManagerCell::Protected() const { return State().second == "protected"; }

std::pair<bool, std::string> ManagerCell::State() const {
  std::lock_guard lock(mu_);
  if (!manager_) return {false, ""};
  // The Manager's callbacks run while mu_ is held. The mutex is not recursive, so a Desired or
  // Protection function that read this cell again would deadlock.
  const std::string desired = manager_->Desired ? manager_->Desired() : "";
  return {desired == "on", manager_->Protection ? manager_->Protection() : ""};
}

std::shared_ptr<Controller> ManagerCell::ProtectionController() const {
  std::lock_guard lock(mu_);
  // Returning a shared copy lets the caller use the controller after the lock is released, so a
  // slow operation on it does not block other readers of the cell.
  return manager_ ? manager_->controller : nullptr;
}

std::string ManagerCell::Desired() const {
  std::lock_guard lock(mu_);
  if (!manager_ || !manager_->Desired) return "";
  return manager_->Desired();
}

base::Status Validate(const DaemonConstructors& c) {
  // A new constructor in DaemonConstructors needs a row here as well, or its absence shows up only
  // when RunDaemon calls the empty function. The scan stops at the first gap: with both LoadOwner
  // and NewRunner missing, the error names LoadOwner.
  const std::pair<std::string_view, bool> fields[] = {
      {"RequireDaemon", static_cast<bool>(c.RequireDaemon)},
      {"NewNetworkObserver", static_cast<bool>(c.NewNetworkObserver)},
      {"EffectiveUID", static_cast<bool>(c.EffectiveUID)},
      {"LoadOwner", static_cast<bool>(c.LoadOwner)},
      {"Executable", static_cast<bool>(c.Executable)},
      {"NewRunner", static_cast<bool>(c.NewRunner)},
      {"NewReporter", static_cast<bool>(c.NewReporter)},
      {"NewFleetIssuer", static_cast<bool>(c.NewFleetIssuer)},
      {"NewManager", static_cast<bool>(c.NewManager)},
      {"Getenv", static_cast<bool>(c.Getenv)},
      {"NewWorkers", static_cast<bool>(c.NewWorkers)},
      {"NewLocalAPI", static_cast<bool>(c.NewLocalAPI)},
      {"OpenDaemon", static_cast<bool>(c.OpenDaemon)},
  };
  for (const auto& [name, present] : fields) {
    if (!present) {
      return base::Fail(base::Errorf(
          "lifecyclePlatform.{} is not wired up: the platform list may not have holes", name));
    }
  }
  return base::Ok();
}

base::Result<std::uint32_t> LoadGuardianOwner(const std::string& config_path) {
  auto text = config::ReadFile(config_path);
  if (!text) return base::Fail(base::Errorf("read Guardian configuration: {}", text.error()));
  auto parsed = config::Parse(*text, config_path);
  if (!parsed) return base::Fail(base::Errorf("parse Guardian configuration: {}", parsed.error()));
  // The range is tested before the cast because narrowing would wrap: -1 would become 4294967295,
  // and 4294967296 would become 0, which is root's UID.
  if (parsed->owner_uid < 0 || parsed->owner_uid > std::numeric_limits<std::uint32_t>::max()) {
    return base::Fail(base::Error("Guardian owner UID is out of range"));
  }
  return static_cast<std::uint32_t>(parsed->owner_uid);
}

// An unset variable compares unequal to "1", so it gives false, as do "true" and "01".
bool CoreOutlivesGuardianFrom(const std::optional<std::string>& value) { return value == "1"; }

// Each callback holds its own shared_ptr, so the API lives at least as long as the handler or any
// copy of it.
DaemonHandler HandlerFor(std::shared_ptr<LocalAPI> api) {
  return DaemonHandler{
      .serve = [api](const base::Context& ctx, const base::http::Request& r) { return api->Serve(ctx, r); },
      .admit = [api](const base::http::Request& head) { return api->Admit(head); },
      .begin_shutdown = [api] { api->BeginShutdown(); },
      .wait_for_mutations = [api](const base::Context& ctx) { return api->WaitForMutations(ctx); },
      .begin_recovery_shutdown = [api] { api->BeginRecoveryShutdown(); },
      .wait_for_recoveries = [api](const base::Context& ctx) { return api->WaitForRecoveries(ctx); },
  };
}

void PublishManagerChanges(const ProtectionManager& manager, const std::shared_ptr<LocalAPI>& api) {
  if (!manager.OnStatusPublished) return;
  // The Manager's hook holds a weak pointer so that it does not keep the API alive. Once the API
  // is gone, lock() yields null and a published status pokes nothing.
  manager.OnStatusPublished([weak = std::weak_ptr<LocalAPI>(api)] {
    if (auto live = weak.lock()) live->Publisher().Poke();
  });
}

std::string SystemRuntimeVersion() {
  auto current = runtimedir::Current(install::kRuntimeRoot);
  return current ? current->Info.Version : std::string();
}

bool RunsSystemRuntimeExecutable() {
  std::error_code failed;
  // Symlinks are resolved before the paths are compared as text, so `current` is matched by its
  // target. If the path cannot be resolved the answer is false, which restartOntoRuntimeVersion
  // takes as leave to restart.
  const auto runtime = std::filesystem::canonical(runtimedir::ExecutablePath(install::kRuntimeRoot), failed);
  return !failed && runtime.string() == OwnExecutable();
}

LocalAPIOptions LocalAPIOptionsFor(const DaemonOptions& options, std::function<void()> fleet_issue_soon) {
  // The routes hold the lock by reference; the servers handler keeps it alive with them.
  const std::shared_ptr<ConfigEditLock> config_edits = options.ConfigEdits;
  std::function<base::Result<guardianapi::RouterConsolePair>(std::string_view)> router_pair;
  // The slot is read once, here. The LAN worker must already have filled it, or router_pair stays
  // empty for the life of these options.
  if (auto pairing = options.RouterPairing ? options.RouterPairing->Get() : nullptr) {
    router_pair = [pairing](std::string_view role) { return pairing->StartConsolePairing(role); };
  }
  ServersRouteOptions servers_options =
      LiveServersRouteOptions(options.LocalAPIOwnerUID, options.ConfigPath, *config_edits);
  servers_options.move_watch = options.Watch;
  // Copied rather than moved, because the same callback is moved into FleetIssueSoon further down.
  servers_options.fleet_issue_soon = fleet_issue_soon;
  auto servers = std::make_shared<ServersRoute>(std::move(servers_options));
  return LocalAPIOptions{
      .OwnerUID = options.LocalAPIOwnerUID,
      .TunnelWatch = options.Watch,
      .CoreDNSInsideTUN = options.DNSListen.empty(),
      .GuardianVersion = options.Version,
      .RuntimeVersion = options.RuntimeVersion ? options.RuntimeVersion : SystemRuntimeVersion,
      .CoreOutlivesGuardian = options.CoreOutlivesGuardian,
      .RestartAfterUpdate = options.RestartForUpdate,
      .CoreRuntime = [](const base::Context& ctx) {
        return FetchCoreRuntime(ctx, std::string(kDefaultControlSocket));
      },
      .UpdateCheck = options.UpdateCheck,
      .ConfigPath = options.ConfigPath,
      .ProcessExecutable = [](std::int64_t pid) -> base::Result<std::string> {
        auto process = InspectProcess(pid);
        if (!process) return base::Fail(process.error());
        return process->Executable;
      },
      .Servers = [servers, config_edits](const base::http::Request& r) { return servers->Serve(r); },
      .RuleOriginsPath = std::string(kRuleOriginsPath),
      .ReloadRules = [] { return ReloadCoreRulesAt(std::string(kDefaultControlSocket)); },
      .FleetIssueSoon = std::move(fleet_issue_soon),
      .ConfigEdits = *config_edits,
      .LogSources = GuardianLogSources(),
      .DoctorFacts = CollectDoctorFacts,
      .DoctorJudge = doctor::Judge,
      .RouterPair = std::move(router_pair),
      .AppFanout = options.AppFanout,
  };
}

namespace {

// The variable's positive duration, else `fallback`.
base::Duration PositiveDurationFrom(const std::optional<std::string>& value, base::Duration fallback) {
  if (!value) return fallback;
  auto parsed = base::ParseDuration(*value);
  // Text that does not parse, zero and negative durations all give the fallback: "20s" yields 20
  // seconds, while "0s" and "-5s" leave the caller's value in place. A mistyped variable therefore
  // cannot produce a period of zero.
  return parsed && *parsed > base::Duration::zero() ? *parsed : fallback;
}

// The workers of the run, each on its own thread; they end with the run context.
class RunningWorkers {
 public:
  void Start(const base::Context& ctx, const DaemonWorker& worker) {
    // This test comes before the fan-out signal is stored. A fan-out worker with nothing to run
    // thus leaves fanout_done_ empty, and the exit does not wait for a signal that no thread would
    // close.
    if (!worker.run) return;
    DoneSignal done;
    if (worker.name == "app_fanout") fanout_done_ = done;
    // The worker is captured by value because the caller's list of workers is gone once its loop
    // ends, while the thread may still be running. The copy of `done` shares its state with
    // fanout_done_, so closing it here wakes WaitForFanout.
    threads_.emplace_back([ctx, worker, done] {
      worker.run(ctx);
      done.Close();
    });
  }
  // Waits at most `limit` for the fan-out collector (none: at once).
  void WaitForFanout(std::chrono::nanoseconds limit) const {
    if (!fanout_done_) return;
    // The timeout starts from the background context because the run context has already ended
    // when RunDaemon gets here; a child of that one would be done at once and the wait would have
    // no effect.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    (void)fanout_done_->Wait(ctx);
    cancel();
  }

 private:
  std::optional<DoneSignal> fanout_done_;
  std::vector<base::Thread> threads_;
};

// A start-up recovery can settle an interrupted update on another version than this
// Guardian's (launchd started the new version's Guardian, and it rolled back, or the other
// way): once protection is settled this Guardian makes way for the runtime's version, by the
// rule of the restart after a committed update, so that Guardian and Core run one version.
// A Guardian already running the runtime's executable would start as itself again, so a
// version record that disagrees with the executable it describes must not restart it for ever.
void restartOntoRuntimeVersion(const DaemonOptions& options) {
  // Both callbacks are needed: one to learn the installed version, the other to act on it.
  // RunDaemon sets the two before any recovery task can call this.
  if (!options.RestartForUpdate || !options.RuntimeVersion) return;
  const std::string installed = options.RuntimeVersion();
  if (!RestartAfterCommittedUpdate(options.CoreOutlivesGuardian, options.Version, installed)) return;
  const auto runs_runtime = options.RunsRuntimeExecutable ? options.RunsRuntimeExecutable : RunsSystemRuntimeExecutable;
  if (runs_runtime()) {
    base::Log("guardian_runtime_version_disagrees running={} installed={} (this Guardian already runs the runtime's "
              "executable; no restart)",
              options.Version, base::TrimSpace(installed));
    return;
  }
  base::Log("guardian_restart_for_runtime_version running={} installed={}", options.Version,
            base::TrimSpace(installed));
  options.RestartForUpdate();
}

void startRecoveryTasks(Daemon& daemon, const base::Context& run_ctx, const ProtectionManager& manager,
                        const DaemonOptions& options) {
  if (manager.RunStartupRecovery) {
    // The options are captured by value, so RestartForUpdate must be in place before this point;
    // setting it later would not change the task's copy. Where the Manager offers no Recover, the
    // startup pass also serves as the retry, and the version check runs only if the passes return
    // true.
    daemon.TrackStartupRecovery([run_ctx, first = manager.RunStartupRecovery, retry = manager.Recover, options] {
      if (RunStartupRecoveryPasses(run_ctx, first, retry ? retry : first)) restartOntoRuntimeVersion(options);
    });
  }
  if (manager.ReconcileLoop) daemon.TrackReconcileLoop(run_ctx, manager.ReconcileLoop);
}

// Builds the local API over the Manager, opens the socket and starts the startup recovery and
// the reconcile loop beside each other.
base::Result<std::shared_ptr<Daemon>> startRecoveredDaemon(const base::Context& run_ctx,
                                                           const ProtectionManager& manager,
                                                           const DaemonConstructors& constructors,
                                                           const DaemonOptions& options) {
  // The API options must be complete before NewLocalAPI takes them by move below. Operations the
  // Manager does not offer stay empty functions, and so do the fleet hooks when the member or the
  // collector is absent.
  LocalAPIOptions api_options = LocalAPIOptionsFor(options, manager.FleetIssueSoon);
  api_options.WakeReconcile = manager.WakeReconcile;
  api_options.UserToggled = manager.UserToggled;
  api_options.FleetIssue = manager.FleetIssue;
  api_options.FleetLifetime = run_ctx;
  if (const auto& member = options.FleetMember) {
    // The hooks capture the puller and the sender themselves, so each stays alive with the API
    // that calls it.
    api_options.FleetPullNow = [puller = member->puller](const base::Context& ctx) { return puller->pullNow(ctx); };
    api_options.FleetReport = [sender = member->sender](const base::Context& ctx,
                                                        const guardianapi::FleetReportDraft& draft) {
      return sender->send(ctx, draft);
    };
    api_options.FleetEraseStatus = [sender = member->sender](const base::Context& ctx, const std::string& id) {
      return sender->eraseStatus(ctx, id);
    };
  }
  if (const auto& collector = options.FleetCollector) {
    api_options.FleetMembers = [collector](const base::Context& ctx, bool refresh) {
      return collector->members(ctx, refresh);
    };
    api_options.FleetReports = collector;
  }
  SocketServerOptions serving{
      .SocketPath = options.SocketPath,
      .Handler = constructors.NewLocalAPI(manager, std::move(api_options)),
      .OwnerUID = 0,
      .LocalAPIOwnerUID = options.LocalAPIOwnerUID,
      .Observer = options.Observer ? options.Observer : constructors.NewNetworkObserver(manager),
      .ObserverDesired = manager.Desired,
  };
  // The Manager is told of the coming recovery before the socket opens, so a first request cannot
  // arrive ahead of that notice. If opening fails, AbortStartupRecovery takes the notice back, as
  // no recovery task will be started.
  if (manager.BeginStartupRecovery) manager.BeginStartupRecovery();
  auto daemon = constructors.OpenDaemon(run_ctx, std::move(serving));
  if (!daemon) {
    if (manager.AbortStartupRecovery) manager.AbortStartupRecovery();
    return base::Fail(daemon.error());
  }
  // The tasks start only now because the opened daemon is what tracks them.
  startRecoveryTasks(**daemon, run_ctx, manager, options);
  return daemon;
}

}  // namespace

base::Status RunDaemon(const base::Context& ctx, DaemonOptions options,
                       const DaemonConstructors& constructors) {
  // Validate goes first because the steps after it call the constructors without testing them for
  // emptiness.
  if (auto valid = Validate(constructors); !valid) return valid;
  if (auto possible = constructors.RequireDaemon(); !possible) return possible;
  if (constructors.EffectiveUID() != 0) {
    return base::Fail(base::Error(
        "Guardian daemon requires root (an elevated administrator or LocalSystem on Windows)"));
  }
  auto owner = constructors.LoadOwner(options.ConfigPath);
  if (!owner) return base::Fail(owner.error());
  // Whatever UID the caller put in the options is replaced by the one from the configuration.
  options.LocalAPIOwnerUID = *owner;
  const std::string executable = constructors.Executable();
  auto runner = constructors.NewRunner(
      {.executable = executable, .config_path = options.ConfigPath, .dns_listen = options.DNSListen});
  // The reporter and the issuer are built before the Manager, which takes both as parameters. The
  // empty cell breaks that circle: they hold it now and see the Manager after Fill.
  auto cell = std::make_shared<ManagerCell>();
  const base::Duration report_hold =
      PositiveDurationFrom(constructors.Getenv(kReportHoldVariable), base::Duration::zero());
  auto reporter = constructors.NewReporter(
      {.config_path = options.ConfigPath, .version = options.Version, .manager = cell, .hold = report_hold});
  // The fallback is the option's present value, so an unset variable keeps what the caller chose,
  // 10 minutes by default.
  options.FleetRetryEvery =
      PositiveDurationFrom(constructors.Getenv(kFleetRetryEveryVariable), options.FleetRetryEvery);
  options.PolicySyncTick =
      PositiveDurationFrom(constructors.Getenv(kPolicySyncEveryVariable), options.PolicySyncTick);
  auto fleet_issuer = constructors.NewFleetIssuer({.config_path = options.ConfigPath,
                                                   .protection_on = [cell] { return cell->Protected(); },
                                                   .retry_every = options.FleetRetryEvery});
  auto manager = constructors.NewManager({.config_path = options.ConfigPath,
                                          .dns_listen = options.DNSListen,
                                          .version = options.Version,
                                          .runner = runner,
                                          .reporter = reporter,
                                          .fleet_issuer = fleet_issuer});
  if (!manager) return base::Fail(manager.error());
  // The issuer's hooks are put into the record before Fill copies it, so the cell's copy and the
  // one used for the local API agree. A null issuer leaves the Manager's own values untouched.
  if (fleet_issuer) {
    manager->FleetIssueSoon = fleet_issuer->issue_soon;
    manager->FleetIssue = fleet_issuer->issue;
  }
  cell->Fill(*manager);
  options.CoreOutlivesGuardian =
      CoreOutlivesGuardianFrom(constructors.Getenv(kCoreOutlivesGuardianVariable));
  if (!options.RuntimeVersion) options.RuntimeVersion = SystemRuntimeVersion;

  // This default and those after it are filled in before NewWorkers, so the workers and the local
  // API get the same shared objects. A caller that supplies its own object keeps it.
  if (!options.Watch) {
    options.Watch = NewLiveTunnelWatch(options.ConfigPath, [cell] { return cell->Desired(); }, *options.ConfigEdits);
  }

  if (!options.AppFanout) options.AppFanout = newLiveAppFanoutCollector();
  if (!options.FleetMember) {
    options.FleetMember = std::make_shared<FleetMemberWorkers>(
        NewLiveFleetMember(options.ConfigPath, options.Version, cell, options.Watch));
  }
  if (!options.FleetCollector) {
    options.FleetCollector =
        newLiveFleetCollector(options.ConfigPath, options.Version, [cell] { return cell && cell->Protected(); });
  }

  // A child of the caller's context: it ends when the caller's does, or through stop_run without
  // touching the caller's.
  auto [run_ctx, stop_run] = base::WithCancel(ctx);
  if (!options.RouterPairing) options.RouterPairing = std::make_shared<PairingSlot>();
  RunningWorkers workers;
  // The workers are built and started before the local API because the LAN worker fills
  // RouterPairing while it is being built, and startRecoveredDaemon reads that slot.
  for (const auto& worker : constructors.NewWorkers({.config_path = options.ConfigPath,
                                                     .version = options.Version,
                                                     .config_edits = options.ConfigEdits,
                                                     .manager = cell,
                                                     .reporter = reporter,
                                                     .fleet_issuer = fleet_issuer,
                                                     .router_pairing = options.RouterPairing,
                                                     .tunnel_watch = options.Watch,
                                                     .policy_sync_tick = options.PolicySyncTick,
                                                     .app_fanout = options.AppFanout,
                                                     .fleet_member = options.FleetMember,
                                                     .fleet_collector = options.FleetCollector})) {
    workers.Start(run_ctx, worker);
  }
  // Where AutoUpdate is empty, Start returns without making a thread.
  workers.Start(run_ctx, {.name = "auto_update", .run = options.AutoUpdate});
  DoneSignal restart_requested;
  // The flag sits behind a shared_ptr because std::function needs a copyable callable and
  // once_flag cannot be copied. Copies of the options then share one flag, so repeated requests
  // from different copies still stop the run once.
  auto restart_once = std::make_shared<std::once_flag>();
  options.RestartForUpdate = [restart_once, restart_requested, stop_run = stop_run] {
    std::call_once(*restart_once, [&] {
      // The signal is closed before the run is cancelled. In the opposite order the main thread
      // could wake from WaitDone and test Closed() too early, and the restart would go unlogged.
      restart_requested.Close();
      stop_run();
    });
  };
  auto daemon = startRecoveredDaemon(run_ctx, *manager, constructors, options);
  if (!daemon) {
    // Worker threads are already running on this context, so a failed opening has to cancel it
    // before returning.
    stop_run();
    return base::Fail(daemon.error());
  }
  run_ctx.WaitDone();
  // The daemon is closed first and its result kept, so the fan-out wait that follows cannot change
  // what RunDaemon returns. A fan-out collector that overruns its limit delays the exit here by
  // kFanoutExitWait, 2 seconds, and is not reported as an error.
  auto closed = (*daemon)->Close();
  workers.WaitForFanout(kFanoutExitWait);
  if (restart_requested.Closed()) base::Log("guardian_exiting_for_restart core_left_running=true");
  stop_run();
  return closed;
}

}  // namespace trelm::guardian
