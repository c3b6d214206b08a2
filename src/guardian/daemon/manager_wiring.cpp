/*
 * Assembles the Manager and wraps it in the set of callbacks the daemon drives it through. The
 * configuration is read once to choose the options, the Manager is made from them, and each
 * callback then forwards to that one shared Manager. With an ExecCoreRunner, the startup recovery
 * is preceded by a scan for running Cores that decides whether residue is cleared. The reconcile
 * loop builds its wake signal and port inside its own call, so they last as long as that call.
 */
#include "guardian/daemon/manager_wiring.h"

#include <chrono>

#include "base/file.h"
#include "base/log.h"
#include "coreapi/client.h"
#include "guardian/history/throughput_history.h"
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/moved_routes.h"
#include "guardian/dns/dns_manager.h"
#include "guardian/daemon/configured_bypass.h"
#include "guardian/daemon/legacy_core.h"
#include "guardian/daemon/observation.h"
#include "guardian/manager/configured_transport.h"
#include "guardian/process/health.h"
#include "guardian/reconcile/reconciler.h"
#include "guardian/routerhook/runner.h"
#include "guardian/servers/throughput_recorder.h"
#include "guardian/store/store.h"
#include "supervisor/bypass/server_bypass.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/router/router_servers.h"

namespace trelm::guardian {

config::Config LoadGuardianConfigOrDefault(const std::string& path) {
  auto text = config::ReadFile(path);
  // A failed read and a failed parse both end as a default Config, so callers cannot tell them
  // from an empty file. Router mode is then off, which leaves ReleaseRouterGuard unset below.
  if (!text) return {};
  auto parsed = config::Parse(*text, path);
  if (!parsed) return {};
  return *parsed;
}

ManagerOptions ManagerOptionsFor(const config::Config& cfg, const ManagerParams& params) {
  auto health = std::make_shared<HealthChecker>();
  health->DNSInsideTUN = params.dns_listen.empty();
  ManagerOptions options;
  options.Store = std::make_shared<Store>(DefaultPaths());
  options.Runner = params.runner;
  if (params.reporter) options.Reporter = params.reporter->incidents;
  options.Health = std::move(health);
  options.Barrier = NewBarrier(nullptr, std::string(kMovedRoutesPath));
  options.DNS = NewPlatformDNSManager("");
  // RouterMode is fixed from the configuration read at start. The context's gateway and server
  // bypass are left empty here; GatewayProvider and ConfiguredServerBypass are set separately
  // below.
  options.BarrierContext = BarrierContext{.BlockIPv6 = true, .RouterMode = cfg.mode == "router"};
  options.GatewayProvider = std::make_shared<GatewayProviderFunc>(DiscoverDefaultGateway);
  options.ClearCoreResidue = [] { supervisor::RemoveHijackResidue(); };
  options.CoreVersion = params.version;
  options.AdoptCoreAcrossVersions = false;
  options.Legacy = SystemLegacyCoreLifecycle();
  // This callback and the server bypass take the path rather than cfg, so a file edited after
  // start is seen at their next call.
  options.ConfiguredTransport = ConfiguredTransportFrom(params.config_path);
  // The limit keeps a hanging name lookup from blocking the bypass: once it passes, the lookup
  // answers with no addresses.
  options.ConfiguredServerBypass = ConfiguredServerBypassFrom(
      params.config_path, BoundedLookup(supervisor::detail::hostToAddrs, kServerLookupLimit));
  options.RouterModeHook = RouterModeHookFrom(params.config_path, cfg.mode == "router");
  if (cfg.mode == "router") options.ReleaseRouterGuard = supervisor::RemoveRouterGuard;
  options.Throughput = ThroughputRecorder(params.config_path, std::string(kThroughputHistoryPath),
                                          LiveCoreStatus(std::string(coreapi::kCoreSocketPath)));
  return options;
}

RecoveryPass ClearResidueBeforeFirstPass(std::function<base::Result<std::vector<Process>>()> scan,
                                         std::function<void()> clear_residue, RecoveryPass pass) {
  // The callables are moved into the closure, which outlives this call. Nothing is scanned until
  // the returned pass is invoked.
  return [scan = std::move(scan), clear_residue = std::move(clear_residue),
          pass = std::move(pass)](const base::Context& ctx) {
    auto running = scan();
    // Both tests are needed: the result must hold a value and the list must be empty. A list with
    // one process matches neither branch, so nothing is cleared or logged.
    if (running && running->empty()) {
      clear_residue();
    } else if (!running) {
      base::Log("guardian_core_residue_kept reason=scan_failed err={}", running.error().message());
    }
    // Runs after every scan outcome, and its status is the one returned; a failed scan is logged
    // but does not stop the recovery.
    return pass(ctx);
  };
}

base::Result<ProtectionManager> NewProtectionManager(const ManagerParams& params) {
  const config::Config cfg = LoadGuardianConfigOrDefault(params.config_path);
  auto made = Manager::NewManager(ManagerOptionsFor(cfg, params));
  if (!made) return base::Fail(made.error());
  std::shared_ptr<Manager> manager = *made;
  RecoveryPass first = [manager](const base::Context& ctx) { return manager->RunStartupRecovery(ctx); };
  // The cast gives null for a runner of another type, and the startup recovery then runs without
  // the scan.
  if (auto runner = std::dynamic_pointer_cast<ExecCoreRunner>(params.runner)) {
    first = ClearResidueBeforeFirstPass([runner] { return runner->ScanRunning(); },
                                        [] { supervisor::RemoveHijackResidue(); }, std::move(first));
  }
  // The callbacks that capture manager hold a shared reference each, so it stays alive while any
  // of them is kept.
  return ProtectionManager{
      .controller = manager,
      .Desired = [manager] { return manager->Status().Desired; },
      .Protection = [manager] { return manager->Status().ProtectionState; },
      .BeginStartupRecovery = [manager] { manager->BeginStartupRecovery(); },
      .AbortStartupRecovery = [manager] { manager->AbortStartupRecovery(); },
      .RunStartupRecovery = std::move(first),
      .Recover = [manager](const base::Context& ctx) { return manager->Recover(ctx); },
      .ReconcileLoop =
          [manager](const base::Context& ctx) {
            // The port unhooks the wake when it goes, so it goes before the signal.
            reconcile::WakeSignal wake;
            auto port = manager->ReconcilePortForLoop();
            port->OnWake([&wake] { wake.Wake(); });
            reconcile::Reconciler loop(*port, wake);
            loop.Run(ctx, LiveReconcileObservation);
          },
      .WakeReconcile = [manager] { manager->wakeReconcile(); },
      .OnStatusPublished = [manager](std::function<void()> hook) { manager->OnStatusPublished(std::move(hook)); },
      .UserToggled = params.reporter ? params.reporter->user_toggled : std::function<void()>(),
      .PathRecoveries = manager->PathRecoveries(),
  };
}

}  // namespace trelm::guardian
