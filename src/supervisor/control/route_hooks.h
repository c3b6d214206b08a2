// The control server's bypass and route hooks: the refollow of a moved server, the re-assert
// of the capture routes, the repair of routes that are not marked installed and the router
// server-list refresh. Each runs under the control lock (the mutation engine's change lock)
// and leaves the routes alone while a change waits for confirmation, so a repair never
// interleaves with an armed change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "confirm/engine.h"
#include "supervisor/bypass/refresh.h"
#include "supervisor/transport/mutator.h"

namespace trelm::supervisor::detail {

inline const base::Sentinel errRoutesAlreadyReady{
    "the capture routes are already marked installed; nothing to do"};
inline const base::Sentinel errRouteRepairDeferred{
    "a server change is waiting for confirmation; not touching the routes until it settles"};

enum class refollowEffect : int {
  yielded = 0,    // nothing attempted
  unchanged = 1,  // refreshed and nothing changed, or failed before anything was reinstalled
  changed = 2,    // the bypass changed and was reinstalled
};

struct refollowResult {
  refollowEffect outcome = refollowEffect::yielded;
  base::Status status;
};

struct routeHooksDeps {
  std::shared_ptr<confirm::Engine> engine;
  bypassRefresh refresh;              // may be empty
  // The live mutator's re-capture of the routes with the current bypass set.
  std::function<base::Result<mutation>()> recapture;
  // The live mutator's rebuild of the main transport on its current link.
  std::function<base::Status()> reconnect;
};

class routeHooks {
 public:
  explicit routeHooks(routeHooksDeps deps) : deps_(std::move(deps)) {}

  // Re-resolves the servers for `links` and, when the bypass changed, reinstalls the routes
  // and rebuilds the main transport (after the lock is released).
  refollowResult refollowServerBypass(const base::Context& ctx,
                                      const std::vector<std::string>& links);
  // Reinstalls the capture routes; nothing while a change is armed.
  base::Status reassertRoutes(const base::Context& ctx);
  // Reinstalls the routes when `ready` says they are not installed.
  base::Status reinstallRoutesIfNotReady(const base::Context& ctx,
                                         const std::function<bool()>& ready);
  // Refreshes the bypass for `links` and re-captures when it changed (router mode).
  base::Status refreshRouterServerList(const base::Context& ctx,
                                       const std::vector<std::string>& links);

 private:
  bool armed() const;
  // Prepares and applies a re-capture at once, with the two texts of its failures.
  base::Status recaptureNow(std::string_view preparing, std::string_view reinstalling) const;

  routeHooksDeps deps_;
};

}  // namespace trelm::supervisor::detail
