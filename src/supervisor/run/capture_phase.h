// The last steps of the Core's start: the capture routes that turn the idle data plane into
// protection, and the background refresh of the China lists.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "dialer/dialer.h"
#include "route/router.h"
#include "supervisor/bypass/bypass_store.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/capture/tun_handle.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/lifecycle/workers.h"
#include "supervisor/transport/transport_start.h"

namespace trelm::supervisor::detail {

// Whether the capture routes are installed.
class routeReadiness {
 public:
  bool ready() const { return ready_.load(); }
  void set(bool ready) { ready_.store(ready); }

 private:
  std::atomic<bool> ready_{false};
};

struct captureRecord {
  tunHandle tun;
  std::vector<std::string> server_bypass;
  std::shared_ptr<bypassStore> bypass;
  std::shared_ptr<routeReadiness> routes;
  // Wraps a route-changing runner so the capture record follows what it installs.
  std::function<SystemCommandRunner(SystemCommandRunner)> record_routes;
};

// Wraps the route restore before it is registered (the live mutator's guard, so that an
// armed re-capture's undo never re-installs the capture once the restore ran).
using routeRestoreGuard = std::function<std::function<void()>(std::function<void()>)>;

// The time the route restore is given: the ledger's default and a share per route, so a long
// bypass list is undone to its end.
base::Duration routeRestoreBudget(std::size_t routes);

// With NoHijack: a log line and nothing else. Otherwise installs the routes ("restore
// default route", wrapped by `guard`) and logs the take-over. When `ctx` ends during the
// installation, the routes installed so far are removed and its error is returned.
base::Status installRunCapture(const base::Context& ctx, const config::Config& config,
                               const DarwinPlatform& platform,
                               teardownLedger& ledger, bool global, const Options& options,
                               const captureRecord& capture, bool lists_overridden,
                               const routeRestoreGuard& guard);

// The take-over sentence: the router's and its LAN's only when router routing is installed
// (a router-mode configuration alone takes over nothing but this machine).
std::string takeOverMessage(bool router_taken_over, bool global, bool lists_overridden);

}  // namespace trelm::supervisor::detail
