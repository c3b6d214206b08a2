/*
 * Decides whether the route lists are refreshed in the background and, if so, starts a worker that
 * does it. The refresh action downloads through the main tunnel, rebuilds the router and installs
 * it in the running dialer.
 */
#include "supervisor/run/list_refresh.h"

#include "base/log.h"
#include "supervisor/lists/refresh.h"

namespace trelm::supervisor::detail {

bool listRefreshWanted(const config::Config& config, bool global, bool lists_overridden) {
  // All three conditions must hold. Global mode or overridden lists switch the refresh off even
  // when automatic updates are on.
  return !global && config.lists.AutoUpdateEnabled() && !lists_overridden;
}

void startRunListRefresh(const base::Context& ctx, const config::Config& config, bool global,
                         bool lists_overridden, std::shared_ptr<dialer::Dialer> dialer,
                         std::shared_ptr<liveTunnel> main, routerRebuild rebuild,
                         workerRegistry& workers) {
  if (!listRefreshWanted(config, global, lists_overridden)) return;
  const base::Duration interval(config.lists.RefreshInterval());
  // Address and credentials are fetched through callbacks, so a refresh hours later uses the
  // tunnel's values of that time.
  RefreshAction refresh = newListRefreshAction(
      {.socks_addr = [main] { return main->SocksAddr(); },
       .socks_auth = [main] { return main->SocksAuth(); },
       .data_dir = config.data_dir,
       .rebuild = std::move(rebuild),
       .install = [dialer](std::shared_ptr<const route::Router> router) {
         dialer->SetRouter(std::move(router));
       }});
  // The closure owns all it needs because the loop outlives this call.
  workers.start(ctx, "china-list-refresh",
                [interval, main, refresh = std::move(refresh)](const base::Context& worker_ctx) {
                  refreshLoop(worker_ctx, interval, [main] { return main->Healthy(); }, refresh);
                });
  base::Log("china list auto-refresh enabled: interval={}", interval);
}

}  // namespace trelm::supervisor::detail
