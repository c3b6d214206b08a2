/*
 * Puts the capture routes back in place through callbacks, with the engine's change lock deciding
 * who may touch them. A method takes the lock, then reads the armed state, and only then asks
 * recapture for a mutation and applies it directly, without arming it for confirmation. Where a
 * bypass refresh comes first, its true or false decides whether that re-capture is needed. The
 * refresh, recapture and ready callbacks run with the lock held, so they must not lock it again;
 * reconnect runs after it is released.
 */
#include "supervisor/control/route_hooks.h"

#include <mutex>

#include "base/log.h"
#include "confirm/guard.h"

namespace trelm::supervisor::detail {

bool routeHooks::armed() const { return deps_.engine->state() == confirm::State::kArmed; }

base::Status routeHooks::recaptureNow(std::string_view preparing,
                                      std::string_view reinstalling) const {
  auto change = deps_.recapture();
  if (!change) return base::Fail(base::Errorf("{}: {}", preparing, change.error()));
  if (auto applied = change->apply(); !applied) {
    return base::Fail(base::Errorf("{}: {}", reinstalling, applied.error()));
  }
  return base::Ok();
}

refollowResult routeHooks::refollowServerBypass(const base::Context& ctx,
                                                const std::vector<std::string>& links) {
  if (!deps_.refresh) return {};
  {
    std::lock_guard lock(deps_.engine->ChangeLock());
    // Checked under the lock and before the refresh, so a pending change leaves even the bypass
    // list untouched and the caller sees "yielded" with an ok status.
    if (armed()) return {};
    auto changed = deps_.refresh(ctx, links);
    if (!changed) {
      return {refollowEffect::unchanged,
              base::Fail(base::Errorf("re-resolving the server bypass: {}", changed.error()))};
    }
    if (!*changed) return {refollowEffect::unchanged, base::Ok()};
    if (auto reinstalled = recaptureNow("preparing to reinstall the bypass routes",
                                        "reinstalling the bypass routes");
        !reinstalled) {
      return {refollowEffect::unchanged, reinstalled};
    }
  }
  base::Log("server_bypass_refollow: the server's address changed, the bypass was reinstalled, "
            "and the transport is being rebuilt");
  // The block above has ended, so commits and rollbacks are not held up while the transport is
  // rebuilt. A failure here still reports "changed", because the routes are already reinstalled.
  if (auto rebuilt = deps_.reconnect(); !rebuilt) {
    return {refollowEffect::changed,
            base::Fail(base::Errorf("the bypass was reinstalled, but rebuilding the transport "
                                    "failed (the tunnel's own reconnect keeps going): {}",
                                    rebuilt.error()))};
  }
  return {refollowEffect::changed, base::Ok()};
}

base::Status routeHooks::reassertRoutes(const base::Context&) {
  std::lock_guard lock(deps_.engine->ChangeLock());
  if (armed()) return base::Ok();
  return recaptureNow("preparing to reinstall the routes", "reinstalling the routes");
}

base::Status routeHooks::reinstallRoutesIfNotReady(const base::Context&,
                                                   const std::function<bool()>& ready) {
  std::lock_guard lock(deps_.engine->ChangeLock());
  // Readiness is asked before the armed state, so routes that are already installed give
  // errRoutesAlreadyReady even while a change is pending.
  if (ready()) return base::Fail(errRoutesAlreadyReady);
  if (armed()) return base::Fail(errRouteRepairDeferred);
  if (auto reinstalled =
          recaptureNow("preparing to reinstall the routes", "reinstalling the routes");
      !reinstalled) {
    return reinstalled;
  }
  // A successful apply is not taken as proof: the caller's own readiness test has the last word.
  if (!ready()) {
    return base::Fail(
        base::Error("the reinstall reported success but the routes are still not marked "
                    "installed"));
  }
  return base::Ok();
}

base::Status routeHooks::refreshRouterServerList(const base::Context& ctx,
                                                 const std::vector<std::string>& links) {
  if (auto done = ctx.Err()) return base::Fail(*done);
  std::lock_guard lock(deps_.engine->ChangeLock());
  if (armed()) return base::Fail(confirm::ErrAlreadyArmed);
  if (!deps_.refresh) return base::Ok();
  auto changed = deps_.refresh(ctx, links);
  if (!changed) return base::Fail(changed.error());
  if (!*changed) return base::Ok();
  // Spelled out instead of calling recaptureNow, as a failed preparation goes back here without a
  // prefix.
  auto change = deps_.recapture();
  if (!change) return base::Fail(change.error());
  if (auto applied = change->apply(); !applied) {
    return base::Fail(base::Errorf("updating router server exceptions: {}", applied.error()));
  }
  return base::Ok();
}

}  // namespace trelm::supervisor::detail
