/*
 * Keeps a locked record of the installed router routing and compares it with the bypass store.
 * Separately, a periodic job reads the configuration file, hashes it and calls the refresh when
 * the digest changes. The digest lives as long as the job, and a teardown step ends the job.
 */
#include "supervisor/router/router_servers.h"

#include <algorithm>
#include <memory>

#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "confirm/guard.h"
#include "supervisor/bypass/server_bypass.h"

namespace trelm::supervisor {
namespace {

constexpr std::size_t kMaxConfigBytes = 16 << 20;

}  // namespace

base::Status RemoveRouterGuard() { return base::Ok(); }

namespace detail {

void routerRoutingState::record(bool active, RoutePlan routes, FirewallPlan forward,
                                GuardPlan guard) {
  std::lock_guard lock(mu_);
  active_ = active;
  routes_ = std::move(routes);
  forward_ = std::move(forward);
  guard_ = guard;
}

routerRoutingState::Installed routerRoutingState::installed() const {
  std::lock_guard lock(mu_);
  return {routes_, forward_.ServerEndpoints, active_};
}

bool routerRoutingState::matches(const bypassStore& store) const {
  const auto [cidrs, endpoints] = store.routerPlan();
  // installed() takes the mutex itself and returns a copy, so this method must not hold the mutex
  // here: std::mutex is not recursive.
  const Installed now = installed();
  if (!now.active) return false;
  // The store has one prefix list while the plan splits it into server and host bypasses, so the
  // two are joined before comparing.
  std::vector<std::string> routed = now.routes.ServerBypass;
  routed.insert(routed.end(), now.routes.HostBypass.begin(), now.routes.HostBypass.end());
  return equalStringSets(cidrs, routed) && endpoints == now.endpoints;
}

base::Status applyRouterConfigChange(std::string_view bytes, routerDigest& lastApplied,
                                     const std::function<base::Status()>& refresh) {
  const std::string digest = base::Sha256(bytes);
  routerDigest next{};
  std::copy_n(digest.begin(), std::min(digest.size(), next.size()), next.begin());
  if (next == lastApplied) return base::Ok();
  if (auto refreshed = refresh(); !refreshed) return refreshed;
  lastApplied = next;
  return base::Ok();
}

void startRouterServerListWatch(const base::Context& ctx, const std::string& path,
                                const std::function<base::Status(const base::Context&)>& refresh,
                                teardownLedger& ledger, workerRegistry& registry) {
  if (path.empty() || !refresh) return;
  auto [worker_ctx, cancel] = base::WithCancel(ctx);
  const periodicJob job = registry.every(
      worker_ctx, "router-server-list", routerConfigPollInterval,
      [path, refresh, last = std::make_shared<routerDigest>()](const base::Context& wctx) {
        auto bytes = base::ReadFileLimited(path, kMaxConfigBytes);
        // A failed read leaves the digest untouched, so an unchanged file that becomes readable
        // again causes no refresh.
        base::Status outcome =
            bytes ? applyRouterConfigChange(*bytes, *last, [&] { return refresh(wctx); })
                  : base::Status(base::Fail(bytes.error()));
        if (!outcome && !base::Is(outcome.error(), confirm::ErrAlreadyArmed) && !wctx.Done()) {
          base::Log("router_server_list_refresh_failed err={}", outcome.error());
        }
      });
  // Cancelling first lets a refresh in progress see its context end before the job is stopped.
  ledger.push("stop router server list watch", [job, cancel] {
    cancel();
    job.stop();
  });
}

}  // namespace detail
}  // namespace trelm::supervisor
