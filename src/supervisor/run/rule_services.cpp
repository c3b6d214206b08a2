/*
 * Builds routers from the configuration file as it stands at the time of the call and hands them
 * to the dialer on reload. The rebuild closure is shared: callers can use it alone to get a
 * router, while reload runs the same closure and installs the result. The rule history is set up
 * beside them and runs on its own worker.
 */
#include "supervisor/run/rule_services.h"

#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "fleetfile/fleetfile.h"
#include "supervisor/lifecycle/start_failure.h"
#include "supervisor/lists/refresh.h"
#include "supervisor/rules/history_worker.h"
#include "supervisor/rules/run_history.h"

namespace trelm::supervisor::detail {

namespace {

base::Result<config::Config> rereadConfig(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return base::Fail(text.error());
  return config::Parse(*text, path);
}

}  // namespace

base::Result<route::Router> rebuildRouter(const config::Config& running, bool global,
                                          const Options& options) {
  config::Config current = running;
  if (!options.ConfigPath.empty()) {
    auto reread = rereadConfig(options.ConfigPath);
    if (!reread) return base::Fail(reread.error());
    // The move replaces the whole configuration, so the shared rules are set after it. Set before,
    // they would be lost.
    current = std::move(*reread);
    current.SharedRules = fleetfile::LoadSharedRules(options.ConfigPath);
  }
  // Taken from the running configuration, not from the file just read, so an edited data_dir does
  // not change which lists are used here.
  const std::filesystem::path data_dir = running.data_dir;
  return rebuildRouterFromFiles(current, data_dir / kChinaDomainFile, data_dir / kChinaCIDR4File,
                                global);
}

runRuleServices startRunRuleServices(const base::Context& run_ctx, const config::Config& running,
                                     bool global, const Options& options,
                                     const runDataPlane& plane, teardownLedger& ledger,
                                     workerRegistry& workers) {
  // Both references are read again on every call, long after this function has returned.
  auto rebuild = [&running, global, &options] { return rebuildRouter(running, global, options); };
  base::Clock& clock = base::RealClock();
  auto history = newRunRuleHistory(
      running.data_dir, plane.counters, options.Version,
      configCurrentRules(options.ConfigPath, std::make_shared<const config::Config>(running)),
      clock, clock.Now());
  startRuleHistoryWorker(run_ctx, kRuleHistoryInterval, history, ledger, workers);
  return {
      .rebuild = rebuild,
      .reload = [rebuild, dialer = plane.dialer]() -> base::Status {
        auto router = rebuild();
        if (!router) return base::Fail(router.error());
        // The new router is complete before the dialer sees it, and a failed rebuild has already
        // returned above.
        dialer->SetRouter(std::make_shared<const route::Router>(std::move(*router)));
        return base::Ok();
      },
      .history = std::move(history),
  };
}

}  // namespace trelm::supervisor::detail
