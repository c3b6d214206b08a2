#include "supervisor/run/routes_ready_phase.h"

#include <future>

#include "base/clock.h"
#include "supervisor/capture/route_watch.h"

namespace trelm::supervisor::detail {
namespace {

// Raises the done signal when the watch returns, also when it ends by a contained crash.
class doneOnExit {
 public:
  explicit doneOnExit(std::shared_ptr<std::promise<void>> done) : done_(std::move(done)) {}
  ~doneOnExit() { done_->set_value(); }
  doneOnExit(const doneOnExit&) = delete;
  doneOnExit& operator=(const doneOnExit&) = delete;

 private:
  std::shared_ptr<std::promise<void>> done_;
};

}  // namespace

void startRunRoutesReadyRepair(const base::Context& ctx, const Options& options,
                               const routesReinstall& reinstall,
                               std::shared_ptr<routeReadiness> routes, teardownLedger& ledger,
                               workerRegistry& workers) {
  if (options.NoHijack || !reinstall) return;
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  auto ticker = std::make_shared<base::Ticker>(ctx.clock(), kRouteWatchTick);
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  workers.start(watch_ctx, "routes-ready-repair",
                [ticker, done, reinstall, routes](const base::Context& worker) {
                  doneOnExit signal(done);
                  watchRoutesReady(
                      worker, [routes] { return routes->ready(); },
                      [reinstall, routes](const base::Context& repair_ctx) {
                        return reinstall(repair_ctx, [routes] { return routes->ready(); });
                      },
                      tickerSource(*ticker));
                });
  ledger.push("stop routes-ready repair", [ticker, cancel, finished] {
    ticker->Stop();
    cancel();
    finished.wait();
  });
}

}  // namespace trelm::supervisor::detail
