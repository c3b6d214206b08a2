/*
 * Fills in the daemon's constructors with the real implementations for this platform. The
 * background workers are made by walking WorkerStartOrder and giving each name one entry; where
 * the params lack the subsystem, the entry has an empty run, so the list keeps its order and
 * length. The lambdas capture copies of pointers and strings because they run long after the
 * params that were passed in. State of the Core is fetched over its default control socket, and a
 * failed fetch becomes a default RuntimeState instead of an error.
 */
#include "guardian/daemon/platform.h"
#include "guardian/daemon/reporter_wiring.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "coreapi/blob_via.h"
#include "coreapi/client.h"
#include "guardian/daemon/fleet_member_wiring.h"
#include "guardian/fleet/fleet_collector.h"
#include "guardian/daemon/lan_worker.h"
#include "guardian/daemon/menu_helper.h"
#include "guardian/daemon/underlay_observer.h"
#include "guardian/fleet/fleet_issuer.h"
#include "guardian/fleet/policy_pusher.h"
#include "guardian/process/runner.h"

namespace trelm::guardian {

// The names are matched as text in platformWorkers. A name added here without a branch there, as
// "fleet_report_sender" is now, gets an entry with an empty run.
std::vector<std::string> WorkerStartOrder() {
  return {"incident_reporter", "menu_helper_retirement", "policy_pusher", "fleet_issuer",
          "tunnel_watch",      "fleet_puller",           "fleet_collector", "fleet_report_sender",
          "lan_api",           "app_fanout"};
}

std::string OwnExecutable() {
  // The error_code forms report a failed lookup here instead of throwing.
  std::error_code failed;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed || path.empty()) return std::string(kFallbackExecutable);
  // When the program's file was deleted while it runs, Linux ends the link's text with "
  // (deleted)". No such file exists, so canonical fails and the link's text is returned as it
  // stands.
  const auto resolved = std::filesystem::canonical(path, failed);
  if (failed || resolved.empty()) return path.string();
  return resolved.string();
}

namespace {

constexpr const char* kPolicySyncState = "/var/lib/trelm/policy-sync.json";

// The manifest issuer on the Core's control socket: the tunnel put for the server in use, the
// blob relay for the others.
std::shared_ptr<FleetIssuerWorker> NewLiveFleetIssuer(const FleetIssuerParams& params) {
  const std::string socket(kDefaultControlSocket);
  auto issuer = std::make_shared<fleetIssuer>(fleetIssuerOptions{
      .configPath = params.config_path,
      .isProtected = params.protection_on,
      .putCurrent = [](const base::Context& ctx, const std::string& id,
                       const std::string& blob) { return putBlob(ctx, DialFunc(dialThroughTunnel), id, blob); },
      .blobVia = [socket](const base::Context& ctx,
                          const coreapi::BlobViaRequest& request) { return coreapi::BlobVia(ctx, socket, request); },
      .runningState =
          [socket](const base::Context& ctx) {
            // When the fetch fails the issuer still gets a state, one with nothing but default
            // values, and has no error to handle.
            return coreapi::FetchRuntimeStateContext(ctx, socket).value_or(coreapi::RuntimeState{});
          },
      .retryEvery = params.retry_every,
  });
  // The loop, issue_soon and issue share one issuer, so a request from outside acts on the same
  // object that the loop is running.
  auto worker = std::make_shared<FleetIssuerWorker>();
  worker->name = "fleet_issuer";
  worker->run = [issuer](const base::Context& ctx) { issuer->Run(ctx); };
  worker->issue_soon = [issuer] { issuer->issueSoon(); };
  worker->issue = [issuer](const base::Context& ctx) { return issuer->tryIssue(ctx); };
  return worker;
}

DaemonWorker PolicyPusherWorker(const WorkerParams& params) {
  auto pusher = std::make_shared<policyPusher>(PolicyPusherOptions{
      .config_path = params.config_path,
      .state_path = kPolicySyncState,
      .protection_on = [manager = params.manager] { return manager && manager->Protected(); },
      .dial = dialThroughTunnel,
      .running_state =
          [socket = std::string(kDefaultControlSocket)](const base::Context& ctx) {
            return coreapi::FetchRuntimeStateContext(ctx, socket).value_or(coreapi::RuntimeState{});
          },
      .tick = params.policy_sync_tick,
  });
  return {.name = "policy_pusher", .run = [pusher](const base::Context& ctx) { pusher->Run(ctx); }};
}

// The reporter, the menu helper's retirement, the fleet issuer, the policy pusher, the tunnel
// watch, the manifest puller, the fleet collector, the LAN API and the fan-out collector take
// their places in the order. The report sender has no task of its own (the local API calls it),
// so its entry stays empty and is not started.
std::vector<DaemonWorker> platformWorkers(const WorkerParams& params) {
  std::vector<DaemonWorker> workers;
  // Adds exactly one entry per name. A branch whose subsystem is null does not match, and the name
  // falls through to the last branch: with reports turned off, "incident_reporter" is still first
  // in the list but has nothing to run.
  for (const auto& name : WorkerStartOrder()) {
    if (name == "incident_reporter" && params.reporter) {
      workers.push_back(*params.reporter);
    } else if (name == "fleet_issuer" && params.fleet_issuer) {
      workers.push_back(*params.fleet_issuer);
    } else if (name == "menu_helper_retirement") {
      // Needs nothing from the params, so this entry has a run on each start.
      workers.push_back({.name = name, .run = [](const base::Context& ctx) {
                           retireMenuHelperAtStart(ctx, install::RetireMenuHelper);
                         }});
    } else if (name == "policy_pusher") {
      workers.push_back(PolicyPusherWorker(params));
    } else if (name == "lan_api") {
      workers.push_back(LanAPIWorker(params));
    } else if (name == "app_fanout" && params.app_fanout) {
      workers.push_back({.name = name, .run = [collector = params.app_fanout](const base::Context& ctx) {
                           collector->Run(ctx);
                         }});
    } else if (name == "fleet_puller" && params.fleet_member && params.fleet_member->puller) {
      // Captures the puller itself, so the entry does not depend on the fleet_member it was read
      // from.
      workers.push_back({.name = name, .run = [puller = params.fleet_member->puller](const base::Context& ctx) {
                           puller->Run(ctx);
                         }});
    } else if (name == "fleet_collector" && params.fleet_collector) {
      workers.push_back({.name = name, .run = [collector = params.fleet_collector](const base::Context& ctx) {
                           collector->Run(ctx);
                         }});
    } else if (name == "tunnel_watch" && params.tunnel_watch) {
      workers.push_back({.name = name, .run = [watch = params.tunnel_watch](const base::Context& ctx) {
                           watch->Run(ctx);
                         }});
    } else {
      workers.push_back({.name = name, .run = {}});
    }
  }
  return workers;
}

}  // namespace

// Most entries need nothing from the caller. new_manager is moved into the result, which then owns
// whatever that function captured.
DaemonConstructors PlatformDaemonConstructors(
    std::function<base::Result<ProtectionManager>(const ManagerParams&)> new_manager) {
  return DaemonConstructors{
      .RequireDaemon = [] { return base::Ok(); },
      .NewNetworkObserver =
          [](const ProtectionManager& manager) {
            // The observer is given only the manager's PathRecoveries, not the manager.
            return NewPlatformNetworkObserver(manager.PathRecoveries);
          },
      .EffectiveUID = [] { return static_cast<std::uint32_t>(::geteuid()); },
      .LoadOwner = LoadGuardianOwner,
      .Executable = OwnExecutable,
      .NewRunner = [](const RunnerParams& p) -> std::shared_ptr<CoreRunner> {
        return NewExecCoreRunner(p.executable, p.config_path, p.dns_listen);
      },
      .NewReporter = NewLiveReporter,
      .NewFleetIssuer = NewLiveFleetIssuer,
      .NewManager = std::move(new_manager),
      .Getenv = [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a text that ends in a zero byte, which a string_view does not promise, so
        // the name is copied first. The value is copied too, because a later change of the
        // environment may invalidate the pointer. An unset variable gives nullopt, an empty one
        // gives an empty string.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      .NewWorkers = platformWorkers,
      .NewLocalAPI = [](const ProtectionManager& manager, LocalAPIOptions options) {
        auto api = std::make_shared<LocalAPI>(manager.controller, std::move(options));
        // Must come before the return, which moves api away and leaves the local pointer empty.
        PublishManagerChanges(manager, api);
        return HandlerFor(std::move(api));
      },
      .OpenDaemon = [](const base::Context& ctx, SocketServerOptions serving) {
        return Daemon::Start(ctx, std::move(serving));
      },
  };
}

}  // namespace trelm::guardian
