#include "supervisor/run/run.h"

#include <malloc.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_pages.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "localsettings/localsettings.h"
#include "supervisor/bypass/bypass_store.h"
#include "supervisor/bypass/server_bypass.h"
#include "supervisor/bypass/stale_routes.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/control/socket.h"
#include "supervisor/dns/brain.h"
#include "supervisor/dns/run_dns.h"
#include "supervisor/guard/overlay_bypass.h"
#include "supervisor/guard/overlay_dns.h"
#include "supervisor/guard/pf_reset.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/router/router_servers.h"
#include "supervisor/run/aux_phase.h"
#include "supervisor/run/blob_via_phase.h"
#include "supervisor/run/bypass_control.h"
#include "supervisor/run/bypass_phase.h"
#include "supervisor/run/capture_phase.h"
#include "supervisor/run/changes.h"
#include "supervisor/run/control_inputs.h"
#include "supervisor/run/control_phase.h"
#include "supervisor/run/coordination.h"
#include "supervisor/run/data_plane.h"
#include "supervisor/run/list_refresh.h"
#include "supervisor/run/repair_phase.h"
#include "supervisor/run/router_mode.h"
#include "supervisor/run/routes_ready_phase.h"
#include "supervisor/run/rule_services.h"
#include "supervisor/run/signals.h"
#include "supervisor/run/watchdog.h"
#include "supervisor/transport/names.h"
#include "supervisor/transport/transport_start.h"

namespace trelm::supervisor {
namespace detail {

base::Status checkFakeIPRange(const config::Config& config) {
  const std::string& range = config.dns.fakeip_cidr;
  auto prefix = base::ParsePrefix(range);
  if (prefix && !prefix->Addr().Is4()) {
    return base::Fail(taggedStartFailure(
        base::Errorf("the fake-IP range {} (dns.fakeip_cidr) is IPv6; only an IPv4 range can be "
                     "used",
                     base::Quote(range)),
        ErrConfig));
  }
  return base::Ok();
}

namespace {

// Every prefix an egress rule hands to a named egress.
std::vector<std::string> egressPrefixes(const config::Config& config) {
  std::vector<std::string> prefixes;
  for (const config::Rule& rule : config.rules) {
    if (base::TrimSpace(rule.via).empty()) continue;
    prefixes.insert(prefixes.end(), rule.cidr.begin(), rule.cidr.end());
  }
  return prefixes;
}

void logRoutingBrain(bool global, const splitBrain& brain) {
  base::Log("routing brain ready: mode={} china_domain={} china_cidr={}",
            global ? "global (everything proxied except private networks and your own direct "
                     "rules)"
                   : "split (China direct / everything else proxied)",
            brain.DomainCount, brain.CIDRCount);
}

// Unwinds the ledger (keeping the outcomes), then ends the run context, then waits for the
// control socket's handlers in flight (they use the run's parts, which go once the run
// returns), then releases the signals, whichever way the run returns.
class runUnwind {
 public:
  runUnwind(teardownLedger& ledger, base::CancelFunc cancel, signalContext& signals,
            const std::shared_ptr<controlSocket>& control,
            std::optional<std::vector<teardownOutcome>>& outcomes)
      : ledger_(ledger),
        cancel_(std::move(cancel)),
        signals_(signals),
        control_(control),
        outcomes_(outcomes) {}
  ~runUnwind() {
    outcomes_ = ledger_.unwind();
    cancel_();
    if (control_) control_->Finish();
    signals_.release();
  }

 private:
  teardownLedger& ledger_;
  base::CancelFunc cancel_;
  signalContext& signals_;
  const std::shared_ptr<controlSocket>& control_;
  std::optional<std::vector<teardownOutcome>>& outcomes_;
};

// Whether every step returned within its budget without crashing; logs the closing line.
bool logRestoreOutcome(const std::vector<teardownOutcome>& outcomes) {
  std::vector<std::string> unfinished;
  for (const auto& outcome : outcomes) {
    if (outcome.TimedOut || !outcome.Panic.empty()) unfinished.push_back(outcome.Name);
  }
  if (unfinished.empty()) {
    base::Log("restored: routes as before");
    return true;
  }
  base::Log("⚠ not everything was restored: {} did not finish (see above)",
            base::JoinStrings(unfinished, ", "));
  return false;
}

// The watchdog must leave the restore of routes and pf state its whole time: those steps run
// first in the unwind, so their budgets are the least the watchdog needs.
base::Duration watchdogBudget(const teardownLedger& ledger) {
  return std::max(kExitWatchdog,
                  ledger.budgetThrough("restore default route") + std::chrono::seconds(3));
}

// What a Core that never reached its stop left behind: its capture routes, an unfinished pf
// reset, and server routes through a gateway that is not today's.
void removeEarlierCoreResidue(const config::Config& config) {
  RemoveHijackResidue();
  FlushStalePFReset();
  clearStaleServerBypassRoutes(config);
}

// The start ran much code and freed much memory once: the heap it freed and the code pages
// it touched go back, so that a Core at rest holds what its rest uses.
void returnTheStartsMemory() {
  ::malloc_trim(0);
  (void)base::ReleaseFilePages();
}

void logStopReason(const base::Context& run_ctx, const signalContext& signals) {
  if (!run_ctx.Done()) {
    base::Log("the dead-man timer fired, restoring…");
    return;
  }
  const auto cause = signals.ctx().Cause();
  if (signals.ctx().Done() && cause && !base::Is(*cause, base::ErrCanceled)) {
    base::Log("got {}, restoring…", cause->message());
    return;
  }
  base::Log("ctx canceled, restoring…");
}

}  // namespace

base::Status runUntilStopped(signalContext& signals, const config::Config& config,
                             const Options& options,
                             std::optional<std::vector<teardownOutcome>>& restore);

}  // namespace detail

base::Status Run(const base::Context& ctx, const config::Config& config, const Options& options) {
  // A Core that serves already owns the routes, the records and the pf anchor: nothing may
  // touch them before this check.
  if (auto alone = detail::checkNoCoreServing(std::string(detail::kControlSocketPath)); !alone) {
    return base::Fail(base::Errorf("the control socket did not start: {}", alone.error()));
  }
  detail::signalContext signals(ctx);
  std::optional<std::vector<detail::teardownOutcome>> restore;
  auto ran = detail::runUntilStopped(signals, config, options, restore);
  const bool restored = !restore || detail::logRestoreOutcome(*restore);
  // A stop asked for over the control socket while the start still ran (the Guardian stopping
  // the Core it just started) ends the run as a stop does, not as a failed start.
  if (!ran && signals.received() == 0 && !ctx.Done() && restored &&
      base::Is(ran.error(), base::ErrCanceled)) {
    return base::Ok();
  }
  if (ran || signals.received() == 0) return ran;
  base::Error interrupted = ran.error();
  interrupted.WithDetail(StartInterrupted{.signal = signals.received(), .restored = restored});
  return base::Fail(std::move(interrupted));
}

namespace detail {

base::Status runUntilStopped(signalContext& signals, const config::Config& config,
                             const Options& options,
                             std::optional<std::vector<teardownOutcome>>& restore) {
  auto [run_ctx, shutdown] = base::WithCancel(signals.ctx());
  const bool global = config.global || options.Global;
  if (auto range = checkFakeIPRange(config); !range) return range;

  auto brain = buildSplitBrain(config, {.global = global,
                                        .china_domain = options.ChinaDomainPath,
                                        .china_cidr = options.ChinaCIDRPath,
                                        .config_path = options.ConfigPath,
                                        .config_fault = &ErrConfig});
  if (!brain) return base::Fail(brain.error());
  logRoutingBrain(global, *brain);
  removeEarlierCoreResidue(config);

  const DarwinPlatform platform(DarwinSystem::Real(), egressPrefixes(config));
  const auto direct =
      std::make_shared<const hostnet::BoundInterfaceDialer>(platform.DirectDialer());
  auto egress = std::make_shared<cachedEgressInterface>(base::RealClock(), physicalEgressDevice);
  const TunnelBuildFn builder = newRunTunnelBuilder(
      config, options,
      {.config_path = transportConfigPath,
       .settings_path = localsettings::Path(),
       .egress = [egress] { return egress->Get(); }});
  auto lifetime = std::make_shared<runTransportLifetime>();
  auto main = startRunMainTransport(config, builder, *lifetime);
  if (!main) return base::Fail(main.error());

  // Shared: the control socket's status reports read the registry.
  const auto shared_workers = std::make_shared<workerRegistry>();
  workerRegistry& workers = *shared_workers;
  // Shared with the TUN's and the engine's teardown steps: one that is abandoned still closes
  // on a live loop after Run has returned.
  const auto loop = std::make_shared<tun::EventLoop>();
  teardownLedger ledger;
  // What the teardown steps use must outlive the unwind, so it is declared before it.
  std::optional<runDNS> dns;
  std::optional<runDataPlane> plane;
  std::optional<tunHandle> tun;
  runControlInputs control{.ctx = run_ctx,
                           .shutdown = shutdown,
                           .config = &config,
                           .options = &options,
                           .workers = shared_workers,
                           .ledger = &ledger,
                           .lifetime = lifetime};
  std::shared_ptr<controlSocket> control_socket;
  runUnwind unwind(ledger, shutdown, signals, control_socket, restore);
  ledger.push("stop transport", [lifetime] { lifetime->stop(); });

  if (auto ready = prepareRunMainTransport(run_ctx, config, runDiagnosisDialFactory(direct),
                                           *main, options);
      !ready) {
    return ready;
  }
  if (auto aux = openRunAuxiliaryProxy(config, *main, ledger); !aux) return aux;

  auto dns_wired = prepareRunDNS(
      config,
      {.direct_dialer = direct,
       .resolve_servers = [](const config::Config& cfg) -> base::Result<HostAddrs> {
         auto resolved = resolveServerBypassWith(cfg, hostToAddrs);
         if (!resolved) return base::Fail(resolved.error());
         return resolved->serverStatic;
       },
       .detect_overlays = DetectOverlaysForDNS,
       .overlay_split_routes = OverlaySplitRoutesForDNS},
      [&ledger](std::string name, std::function<void()> undo) {
        ledger.push(std::move(name), std::move(undo));
      },
      {.listen_dns = options.DNSListen, .config_fault = &ErrConfig});
  if (!dns_wired) return base::Fail(dns_wired.error());
  dns = std::move(*dns_wired);

  auto assembled = prepareRunDataPlane(config, direct,
                                   std::make_shared<const route::Router>(brain->Router),
                                   main->tunnel, *dns, NewCoreAppTraffic());
  if (!assembled) return base::Fail(assembled.error());
  plane = std::move(*assembled);

  const bool legacy_probing = loadProbeSettings(localsettings::Path()).legacy;
  auto udp_health = attachRunUDPTransport(config, *plane->dialer, builder, *lifetime,
                                          dns->udpEnabled, legacy_probing);
  if (!udp_health) return base::Fail(udp_health.error());

  auto opened = openRunTUN(config, platform, *plane, dns->server, ledger, options, loop);
  if (!opened) return base::Fail(opened.error());
  tun = std::move(*opened);
  control.plane = *plane;
  control.udp_health = *udp_health;
  control.server_host = dns->serverHost;
  control.dns_listening = dns->listening;

  control.engine = startRunMutationEngine(run_ctx, workers, options.ConfirmWindow);

  control.bypass = prepareRunBypass(
      config, options, *dns, direct,
      StartTailscaleBypass(run_ctx, workers, direct, PresentTenants(dns->overlays)));
  auto bypass = control.bypass.store;
  plane->dialer->SetServerAddresses(
      [bypass](const base::IPAddr& addr) { return bypass->isServer(addr); });
  fillRunRouterServers(*tun, config, dns->serverStatic);
  control.bypass.refresh = runBypassRefresh(control.bypass.refresh, tun->Routing, bypass);
  control.transports =
      coordinateRunTransports(run_ctx, config, *plane->dialer, *main, *lifetime, workers);
  control.capture = {.tun = *tun,
                     .server_bypass = bypass->cidrs(),
                     .bypass = bypass,
                     .routes = std::make_shared<routeReadiness>(),
                     .record_routes = [&platform](SystemCommandRunner run) {
                       return platform.RecordingRoutes(std::move(run));
                     }};
  control.mutator = newRunMutator(platform, control.transports, control.capture, config.bypass);

  wireRunNamedEgresses(config, *plane->dialer);
  startRunDirectEgressRepair(
      run_ctx, options, control.mutator, ledger, workers, [egress] { egress->Invalidate(); },
      [&platform](const std::vector<std::string>& args) { platform.RecordRouteChange(args); });
  control.recovery = prepareRunPathRecoverer(control);
  control.routes = newRunRouteHooks(control.engine, control.bypass.refresh, control.mutator);
  control.rules =
      startRunRuleServices(run_ctx, config, global, options, *plane, ledger, workers);

  control.blob_via = startRunBlobVia(
      run_ctx, builder,
      [transports = control.transports] { return runCurrentLinks(*transports); },
      ledger);

  auto served = startRunControlPhase(control, global);
  if (!served) return base::Fail(served.error());
  control_socket = std::move(*served);
  if (auto captured = installRunCapture(
          run_ctx, config, platform, ledger, global, options, control.capture,
          brain->ListsOverridden,
          [mutator = control.mutator](std::function<void()> restore) {
            return mutator->guardRouteRestore(std::move(restore));
          });
      !captured) {
    return captured;
  }
  startRunRoutesReadyRepair(run_ctx, options, control.readiness->reinstallRoutes,
                            control.capture.routes, ledger, workers);
  startRouterServerListWatch(run_ctx, options.ConfigPath, control.readiness->refreshRouter,
                             ledger, workers);
  startRunListRefresh(run_ctx, config, global, brain->ListsOverridden, plane->dialer,
                      lifetime->main, control.rules.rebuild, workers);

  returnTheStartsMemory();

  base::Context waited = run_ctx;
  base::CancelFunc stop_deadman;
  if (options.Deadman > base::Duration(0)) {
    base::Log("⏲ dead-man timer: everything is restored automatically in {}", options.Deadman);
    auto [deadman, cancel] = base::WithTimeout(run_ctx, options.Deadman);
    waited = deadman;
    stop_deadman = cancel;
  }
  signals.waitDone(waited);
  // From here the control socket refuses route changes; the restore itself closes the gate.
  control.mutator->beginStop();
  stop_deadman();
  // Armed before anything is logged: a log that cannot be written must not stop the forced
  // way out.
  armExitWatchdog(watchdogBudget(ledger));
  logStopReason(run_ctx, signals);
  return base::Ok();
}

}  // namespace detail
}  // namespace trelm::supervisor
