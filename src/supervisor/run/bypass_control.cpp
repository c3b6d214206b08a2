/*
 * Unpacks the run's control record into the arguments of the path recovery and of the bypass
 * workers. Values needed later are captured as shared handles or copies, and health and links are
 * asked for at call time, not at preparation. The record's `options`, `config`, `ledger` and
 * `workers` are dereferenced unchecked on the paths that use them.
 */
#include "supervisor/run/bypass_control.h"

#include "supervisor/run/recovery_phase.h"
#include "supervisor/run/repair_phase.h"

namespace trelm::supervisor::detail {
namespace {


}  // namespace

std::shared_ptr<pathRecoveryOperation> prepareRunPathRecoverer(const runControlInputs& control) {
  const auto lifetime = control.lifetime;
  const auto routes = control.capture.routes;
  const auto udp = control.udp_health;
  const bool listening = control.dns_listening;
  auto underlay = std::make_shared<darwinUnderlayManager>(darwinUnderlayManager::Real());
  // The rebind moves the scoped default and the bypass routes: the stop removes those too.
  if (control.capture.record_routes) {
    // The runner is swapped for its wrapped form before the underlay is handed on, so the recovery
    // gets the recording one. An empty `record_routes` leaves it unwrapped.
    underlay->runner = control.capture.record_routes(std::move(underlay->runner));
  }
  auto recovery = prepareRunPathRecoverer(
      control.ctx, *control.options,
      {.underlay = underlay,
       .recoverTransports = [set = control.transports->set](
                                const base::Context& ctx) { return set->Recover(ctx); },
       .tun = control.capture.tun,
       .serverBypass = control.capture.server_bypass,
       .store = control.capture.bypass,
       .userBypass = control.config->bypass,
       .runtime =
           [lifetime, routes, udp, listening] {
             // Tunnel health and route readiness are read on each call, while `listening` keeps
             // its value from preparation. Without a UDP transport `udp` is empty: required and
             // ready are both false, and the `&&` prevents calling an empty function, which would
             // throw.
             return recoveredRuntime{.tunnelHealthy = lifetime->main->Healthy(),
                                     .dnsListening = listening,
                                     .routesInstalled = routes->ready(),
                                     .udpRequired = static_cast<bool>(udp),
                                     .udpReady = udp && udp()};
           },
       .engine = control.engine});
  if (!recovery) return nullptr;
  // This pointer shares ownership of the whole recovery object while pointing at its operation, so
  // the operation cannot outlive its owner.
  return std::shared_ptr<pathRecoveryOperation>(recovery, &recovery->operation());
}

void startRunBypassWorkers(const runControlInputs& control) {
  if (control.options->NoHijack) return;
  const auto lifetime = control.lifetime;
  const auto transports = control.transports;
  // Calls the overload that takes the hooks, ledger and workers, not this function again.
  startRunBypassWorkers(control.ctx,
                        {.hooks = control.routes,
                         .store = control.capture.bypass,
                         .tun = control.capture.tun,
                         .healthy = [lifetime] { return lifetime->main->Healthy(); },
                         .currentLinks = [transports] { return runCurrentLinks(*transports); }},
                        *control.ledger, *control.workers);
}

}  // namespace trelm::supervisor::detail
