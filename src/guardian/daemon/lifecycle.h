// The Guardian daemon from start to exit: the checks, the Core runner, the workers, the
// protection manager, the socket server with the startup recovery and the reconcile loop, and
// the orderly stop. Every constructor RunDaemon calls comes from a DaemonConstructors record,
// so that the order of the start-up is the record's business and tests replace any of them.
// The daemon never stops the Core when it exits, on any path: the next Guardian adopts it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardian/api/local_api.h"
#include "guardian/api/options.h"
#include "guardian/apps/fanout_collector.h"
#include "guardian/configedit/edit_lock.h"
#include "guardian/contract/controller.h"
#include "guardian/daemon/observer_life.h"
#include "guardian/daemon/socket_server.h"
#include "guardian/fleet/issue_outcome.h"
#include "guardian/pairing/lan_routes.h"
#include "guardian/manager/collaborators.h"
#include "guardian/manager/startup_recovery_passes.h"
#include "guardian/process/runner.h"
#include "guardian/underlay/observer.h"
#include "guardian/watch/tunnel_watch.h"

namespace trelm::guardian {

struct FleetMemberWorkers;
class fleetCollector;

inline constexpr std::string_view kCoreOutlivesGuardianVariable = "TRELM_CORE_OUTLIVES_GUARDIAN";
// A shorter period of the manifest issuer's retries ("20s"), for the end-to-end tests.
inline constexpr std::string_view kFleetRetryEveryVariable = "TRELM_FLEET_RETRY_EVERY";
// A shorter tick of the policy pusher ("1s"), for the end-to-end tests.
inline constexpr std::string_view kPolicySyncEveryVariable = "TRELM_POLICY_SYNC_EVERY";
// A shorter hold of a new problem report before it is finished and sent ("30s"), for the
// end-to-end tests.
inline constexpr std::string_view kReportHoldVariable = "TRELM_REPORT_HOLD";
inline constexpr std::string_view kCoreProcessRecordPath = "/var/lib/trelm/core-process.json";
inline constexpr std::string_view kFallbackExecutable = "/usr/local/bin/trelm";
inline constexpr std::chrono::seconds kFanoutExitWait{2};

using UpdateCheckFunc = std::function<base::Result<UpdateAvailability>(const base::Context&)>;

struct DaemonOptions {
  std::string ConfigPath;
  // The running program's version: the Core version expected and the one the status shows.
  std::string Version;
  // The Core's DNS listen address; empty: the Core answers DNS inside its TUN device only.
  std::string DNSListen;
  // Empty: "/var/run/trelm/guardian.sock".
  std::string SocketPath;
  // The owner recorded in the configuration; the local API lets this user and root change
  // protection.
  std::uint32_t LocalAPIOwnerUID = 0;
  UpdateCheckFunc UpdateCheck;
  // From TRELM_CORE_OUTLIVES_GUARDIAN.
  bool CoreOutlivesGuardian = false;
  // Asks the daemon to exit so that the new version adopts the Core (set by RunDaemon).
  std::function<void()> RestartForUpdate;
  // The version the runtime's `current` names; the system runtime's when empty.
  std::function<std::string()> RuntimeVersion;
  // Whether this process runs the executable the runtime's `current` names; the system
  // runtime's answer when empty.
  std::function<bool()> RunsRuntimeExecutable;
  // The network observer; the platform's when empty.
  std::shared_ptr<NetworkObserver> Observer;
  // The one lock of every file the Guardian rewrites, made once with the options: copies of
  // the options share it, and every editor of the daemon takes this one.
  std::shared_ptr<ConfigEditLock> ConfigEdits = std::make_shared<ConfigEditLock>();
  // Router mode's phone pairing, filled by the LAN worker (set by RunDaemon).
  std::shared_ptr<PairingSlot> RouterPairing;
  // The tunnel watch, read by the status and the servers route; none leaves both without it.
  std::shared_ptr<TunnelWatch> Watch;
  // How often the policy pusher looks at the configuration.
  base::Duration PolicySyncTick = std::chrono::seconds(60);
  // The fan-out collector, run as "app_fanout" and read by the applications routes; the
  // live one when empty (set by RunDaemon).
  std::shared_ptr<appFanoutCollector> AppFanout;
  // The period of the manifest issuer's retries.
  base::Duration FleetRetryEvery = std::chrono::minutes(10);
  // The automatic-update loop, where the service manager runs the Guardian (Linux, Windows);
  // none on macOS, where the menu-bar application offers each version.
  std::function<void(const base::Context&)> AutoUpdate;
  // The member's manifest puller and report sender (set by RunDaemon).
  std::shared_ptr<FleetMemberWorkers> FleetMember;
  // The administrator's collector of statuses and reports (set by RunDaemon).
  std::shared_ptr<fleetCollector> FleetCollector;
};

// The macOS defaults for a configuration path: DNS on "127.0.0.1:53", the default socket.
DaemonOptions PlatformDaemonOptions(std::string config_path);

// The Manager as the daemon drives it: the controller the local API serves, what the status
// publishes, and the recovery, reconcile and notice operations it offers (empty: not offered).
struct ProtectionManager {
  std::shared_ptr<Controller> controller;
  std::function<std::string()> Desired;
  std::function<std::string()> Protection;
  std::function<void()> BeginStartupRecovery;
  std::function<void()> AbortStartupRecovery;
  RecoveryPass RunStartupRecovery;
  RecoveryPass Recover;
  std::function<void(const base::Context&)> ReconcileLoop;
  std::function<void()> WakeReconcile;
  // Hooks the function to call after each status the Manager sets.
  std::function<void(std::function<void()>)> OnStatusPublished;
  std::function<void()> UserToggled;
  std::function<void()> FleetIssueSoon;
  fleetIssueFunc FleetIssue;
  // The one path recovery: the Manager's requests and the underlay observer's go to it.
  std::shared_ptr<underlay::RecoveryRequester> PathRecoveries;
};

// Read by the workers built before the Manager: empty until it exists, filled once before any
// task starts.
class ManagerCell {
 public:
  void Fill(ProtectionManager manager);
  // True when the Manager's published protection state is "protected".
  bool Protected() const;
  // (desired "on", protection state); (false, "") before the Manager exists.
  std::pair<bool, std::string> State() const;
  std::string Desired() const;
  // Null before the Manager exists.
  std::shared_ptr<Controller> ProtectionController() const;

 private:
  mutable std::mutex mu_;
  std::optional<ProtectionManager> manager_;
};

// A background task of the daemon, started on the run context; it ends with it.
struct DaemonWorker {
  std::string name;
  std::function<void(const base::Context&)> run;
};

// The incident reporter as the daemon holds it: its loop, where the Manager files incidents and
// transitions, and where the local API's up and down count the user's switches.
struct ReporterWorker : DaemonWorker {
  std::shared_ptr<IncidentReporter> incidents;
  std::function<void()> user_toggled;
};

// What the reporter is built from: it reads the Manager's state through the cell, which is
// filled before any worker starts.
struct ReporterParams {
  std::string config_path;
  std::string version;
  std::shared_ptr<const ManagerCell> manager;
  // Zero: the reporter's own hold.
  base::Duration hold{};
};

// What the manifest issuer is built from: the protection test reads the Manager's published
// state (false before the Manager exists).
struct FleetIssuerParams {
  std::string config_path;
  std::function<bool()> protection_on;
  base::Duration retry_every = std::chrono::minutes(10);
};

// The issuer as the daemon holds it: its loop, and the two ways the local API starts an issue.
struct FleetIssuerWorker : DaemonWorker {
  std::function<void()> issue_soon;
  fleetIssueFunc issue;
};

// What the Core runner is built from.
struct RunnerParams {
  std::string executable;
  std::string config_path;
  std::string dns_listen;
};

// What the Manager is built from (its store, health gate, barrier and DNS come from the
// platform inside the constructor).
struct ManagerParams {
  std::string config_path;
  std::string dns_listen;
  std::string version;
  std::shared_ptr<CoreRunner> runner;
  std::shared_ptr<ReporterWorker> reporter;
  std::shared_ptr<DaemonWorker> fleet_issuer;
};

// What the workers of step 13 are built with.
struct WorkerParams {
  std::string config_path;
  std::string version;
  std::shared_ptr<ConfigEditLock> config_edits;
  std::shared_ptr<const ManagerCell> manager;
  std::shared_ptr<ReporterWorker> reporter;
  std::shared_ptr<DaemonWorker> fleet_issuer;
  std::shared_ptr<PairingSlot> router_pairing;
  std::shared_ptr<TunnelWatch> tunnel_watch;
  base::Duration policy_sync_tick = std::chrono::seconds(60);
  std::shared_ptr<appFanoutCollector> app_fanout;
  std::shared_ptr<FleetMemberWorkers> fleet_member;
  std::shared_ptr<fleetCollector> fleet_collector;
};

// The platform constructors and every other constructor RunDaemon calls, in the order it
// calls them. Each must be present (Validate).
struct DaemonConstructors {
  // The platform list.
  std::function<base::Status()> RequireDaemon;
  std::function<std::shared_ptr<NetworkObserver>(const ProtectionManager&)> NewNetworkObserver;
  // The rest.
  std::function<std::uint32_t()> EffectiveUID;
  std::function<base::Result<std::uint32_t>(const std::string& config_path)> LoadOwner;
  std::function<std::string()> Executable;
  std::function<std::shared_ptr<CoreRunner>(const RunnerParams&)> NewRunner;
  // An absent reporter or issuer is a null pointer, not an error.
  std::function<std::shared_ptr<ReporterWorker>(const ReporterParams&)> NewReporter;
  std::function<std::shared_ptr<FleetIssuerWorker>(const FleetIssuerParams&)> NewFleetIssuer;
  std::function<base::Result<ProtectionManager>(const ManagerParams&)> NewManager;
  std::function<std::optional<std::string>(std::string_view name)> Getenv;
  // The workers after the reporter and the issuer, in their start order; the one named
  // "app_fanout" is waited for at exit (at most 2 s).
  std::function<std::vector<DaemonWorker>(const WorkerParams&)> NewWorkers;
  std::function<DaemonHandler(const ProtectionManager&, LocalAPIOptions)> NewLocalAPI;
  std::function<base::Result<std::shared_ptr<Daemon>>(const base::Context&, SocketServerOptions)>
      OpenDaemon;
};

// The first constructor missing: "lifecyclePlatform.<name> is not wired up: the platform list
// may not have holes".
base::Status Validate(const DaemonConstructors& constructors);

// Runs the daemon until ctx ends or a restart for an update is asked for; returns the stop's
// result, or the first start-up failure (nothing started by then).
base::Status RunDaemon(const base::Context& ctx, DaemonOptions options,
                       const DaemonConstructors& constructors);

// The local API's handler and drains, as the socket serves them.
DaemonHandler HandlerFor(std::shared_ptr<LocalAPI> api);

// The API's publisher recomputes after each status the Manager sets, as long as the API lives.
void PublishManagerChanges(const ProtectionManager& manager, const std::shared_ptr<LocalAPI>& api);

// The version the system runtime's `current` names; empty when none is installed.
std::string SystemRuntimeVersion();
bool RunsSystemRuntimeExecutable();
// The local-API options the daemon fills (without the Manager's other operations). The fleet
// issuer's nudge goes in here, since the servers route is built with it: every server edit
// or switch on an administrator's Mac is owed to its fleet as a rule change is.
LocalAPIOptions LocalAPIOptionsFor(const DaemonOptions& options, std::function<void()> fleet_issue_soon = nullptr);

// The owner recorded in the configuration file: 0 when it names none.
base::Result<std::uint32_t> LoadGuardianOwner(const std::string& config_path);

// Exactly "1".
bool CoreOutlivesGuardianFrom(const std::optional<std::string>& value);

}  // namespace trelm::guardian
