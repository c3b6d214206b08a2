// The live mutator: turns each change the control socket offers into an apply that makes it
// on the running Core and an undo that puts back what was there before. Everything an undo
// needs is captured when the pair is made, so the mutator keeps no record of pending changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "confirm/engine.h"
#include "supervisor/bypass/bypass_store.h"
#include "supervisor/bypass/gateway_plan.h"
#include "supervisor/capture/tun_handle.h"

namespace trelm::supervisor::detail {

// A route change asked for once the stop has begun fails with this and changes nothing.
inline const base::Sentinel ErrRoutesStopping{
    "the Core is stopping and restores its routes, so it changes them no more"};

// One transport slot as the mutator sees it.
class linkSwapper {
 public:
  virtual ~linkSwapper() = default;
  // The link the slot runs; empty when none was stored.
  virtual std::string currentLink() const = 0;
  // Replaces the slot's transport by a healthy one for `link`.
  virtual base::Status swapTo(const std::string& link) = 0;
};

struct mutation {
  confirm::ChangeAction apply;
  confirm::ChangeAction undo;
};

// The platform's re-capture of the routes: (TUN handle, server bypass, user bypass, whether
// to give up before the next route because the Core is stopping).
using recaptureFn = std::function<base::Status(const tunHandle&, const std::vector<std::string>&,
                                               const std::vector<std::string>&,
                                               const std::function<bool()>&)>;

// What router routing had installed, to put back when a re-capture is undone.
struct installedRouterRouting {
  RoutePlan plan;
  std::vector<std::string> userBypass;
  std::vector<ServerEndpoint> servers;
};

// The capture routes as the mutator re-installs them.
struct captureTarget {
  recaptureFn recapture;
  tunHandle tunH;
  std::vector<std::string> serverBypass;  // used only without a store
  std::shared_ptr<bypassStore> store;     // may be null
  std::vector<std::string> userBypass;
  // The route readiness flag: read and set.
  std::function<bool()> routesReady;
  std::function<void(bool)> markRoutes;
  // Router mode only: the router routing installed now, if any.
  std::function<std::optional<installedRouterRouting>()> routerInstalled;
};

class liveMutator {
 public:
  // `udp` is null when the run has no separate UDP transport. Both must outlive the mutator.
  liveMutator(linkSwapper& main, linkSwapper* udp, captureTarget capture = {})
      : swap_(main), udpSwap_(udp), capture_(std::move(capture)) {}

  // Moves the main transport to `link`.
  base::Result<mutation> SetTransport(const std::string& link);
  // Moves to another server, main and UDP slots together; an empty UDP link means the main
  // link carries UDP too.
  base::Result<mutation> SetServer(const std::string& link, const std::string& udp_link);
  // Re-installs the capture routes with the current bypass set.
  base::Result<mutation> Rehijack();
  // Rebuilds the main transport on whatever link it runs now, at once and not armed.
  base::Status Reconnect();

  std::vector<std::string> currentServerBypass() const;

  // Every change of the running Core's routes goes through here: it runs unless the stop
  // has reached the route restore, and then fails with ErrRoutesStopping instead. The restore
  // waits for a change that is running, so no change lands after it.
  base::Status changeRoutes(const std::function<base::Status()>& change);
  // Marks that the stop has begun: the control server refuses route changes from here on.
  void beginStop();
  bool stopping() const;

  // Wraps the run's route restore: from its start on, changeRoutes changes nothing, and an
  // armed re-capture's undo re-installs no capture (a stopping Core must not black-hole the
  // machine).
  std::function<void()> guardRouteRestore(std::function<void()> restore);

 private:
  // The re-capture of an apply; on success `router_restore` is what its undo runs.
  base::Status recaptureNow(std::function<base::Status()>& router_restore);
  // The router restore of an undo, unless the run's route restore already ran.
  base::Status recaptureUnlessRestored(const std::function<base::Status()>& recapture);

  linkSwapper& swap_;
  linkSwapper* udpSwap_;
  captureTarget capture_;
  mutable std::mutex mu_;  // guards capture_.serverBypass

  // Serialises the run's route restore with every route change.
  struct restoreGate {
    std::mutex mu;
    std::atomic<bool> stopping = false;
    bool restored = false;  // guarded by mu
  };
  std::shared_ptr<restoreGate> gate_ = std::make_shared<restoreGate>();
};

// One change made of two: the first (a re-capture of the routes) is applied before the second
// (a server switch) and undone after it. The first's undo runs at most once, whether the
// composed apply or the composed undo reaches it.
mutation composeMutations(mutation first, mutation second);

}  // namespace trelm::supervisor::detail
