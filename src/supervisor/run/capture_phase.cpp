/*
 * Installs the capture routes and, once they are in, marks them ready, registers their removal and
 * announces the take-over. The order matters: a failed installation returns before the flag, the
 * teardown step or the message, so none of them claims routes that are not there.
 */
#include "supervisor/run/capture_phase.h"

#include "base/log.h"
#include "supervisor/lifecycle/start_failure.h"
#include "supervisor/run/pf_reset_phase.h"
#include "supervisor/run/router_mode.h"

namespace trelm::supervisor::detail {
namespace {

// Each route is one route command to delete, several running at once; on a busy machine
// one command has taken up to 30 ms of the whole restore, so each route gets more than that.
constexpr base::Duration kRestorePerRoute = std::chrono::milliseconds(50);

}  // namespace

// `global` is tested first, so it decides the wording even when the lists are overridden too.
std::string takeOverMessage(bool router_taken_over, bool global, bool lists_overridden) {
  std::string message = router_taken_over
                            ? "✅ trelm has taken over this router and its LAN. "
                            : "✅ trelm has taken over this machine. ";
  if (global) {
    message += "Everything goes through the trelm tunnel except private networks and your own "
               "direct rules.";
  } else if (lists_overridden) {
    message += "Your custom direct list and your own direct rules go direct; everything else "
               "goes through the trelm tunnel.";
  } else {
    message += "Chinese IPs and your own direct rules go direct; everything else goes through "
               "the trelm tunnel.";
  }
  return message;
}

// With 100 routes this is the default budget plus 100 × 50 ms = 5 s; with none it is the default
// alone.
base::Duration routeRestoreBudget(std::size_t routes) {
  return teardownLedger::kDefaultBudget + routes * kRestorePerRoute;
}

base::Status installRunCapture(const base::Context& ctx, const config::Config& config,
                               const DarwinPlatform& platform, teardownLedger& ledger,
                               bool global, const Options& options,
                               const captureRecord& capture, bool lists_overridden,
                               const routeRestoreGuard& guard) {
  if (options.NoHijack) {
    base::Log(
        "⚠️ --no-hijack: tunnel, TUN and engine are up, but no routes were hijacked, no DNS was "
        "set and no WFP filters were installed (zero change to the system network)");
    return base::Ok();
  }
  auto restore = platform.Hijack(capture.tun, capture.server_bypass, config.bypass, ctx);
  if (!restore) {
    // A stop during the installation is no fault of the routes.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    // The ErrHijack tag marks a route failure; the cancelled case above returns the context's
    // error without it.
    return base::Fail(
        taggedStartFailure(base::Errorf("installing the routes: {}", restore.error()), ErrHijack));
  }
  capture.routes->set(true);
  // The count covers the server bypass and the user's bypass list, the same two lists given to the
  // installation.
  ledger.pushBounded("restore default route",
                     routeRestoreBudget(capture.server_bypass.size() + config.bypass.size()),
                     guard([routes = capture.routes, undo = *restore] {
                       // Readiness is cleared before the undo starts, so readers of the flag do
                       // not see "ready" while routes are being removed.
                       routes->set(false);
                       undo();
                     }));
  resetRunPFConnections(ledger, options, capture.server_bypass, config.bypass);
  base::Log("{}", takeOverMessage(routerTakenOver(capture.tun), global, lists_overridden));
  return base::Ok();
}

}  // namespace trelm::supervisor::detail
