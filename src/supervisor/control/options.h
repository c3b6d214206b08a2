// What the run hands to the Core's control socket: the live parts of the run that the routes
// read or change, and the hooks the socket gives back before it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "confirm/engine.h"
#include "coreapi/records.h"
#include "dialer/explain.h"
#include "hostnet/dialer.h"
#include "route/decision.h"
#include "stats/counters.h"
#include "stats/report.h"
#include "stats/warning.h"
#include "supervisor/lifecycle/periodic.h"
#include "supervisor/pathrecovery/operation.h"
#include "supervisor/transport/mutator.h"
#include "tunnel/tunnel.h"

namespace trelm::supervisor {
class AppTraffic;
}

namespace trelm::supervisor::detail {

using appTrafficRecorder = ::trelm::supervisor::AppTraffic;

inline constexpr std::string_view kControlSocketPath = "/var/run/trelm/core.sock";
inline constexpr std::string_view kControlPIDPath = "/var/run/trelm/core.pid";

// The live main tunnel as the status report reads it.
class controlTunnel {
 public:
  virtual ~controlTunnel() = default;
  virtual std::string SocksAddr() const = 0;
  virtual tunnel::Stats Stats() const = 0;
};

// The changes the control socket asks of the running Core. The run adapts its live mutator.
class controlMutator {
 public:
  virtual ~controlMutator() = default;
  virtual base::Result<mutation> SetTransport(const std::string& link) = 0;
  virtual base::Result<mutation> SetServer(const std::string& link, const std::string& udp) = 0;
  virtual base::Result<mutation> Rehijack() = 0;
  virtual base::Status Reconnect() = 0;
  // True once the Core's stop has begun: from then on no request may change its routes.
  virtual bool Stopping() const = 0;
};

// (active label, labels of the configured transports, UDP label).
using transportInfoFn = std::function<std::tuple<std::string, std::vector<std::string>, std::string>()>;
using runtimeStateFn = std::function<coreapi::RuntimeState()>;
using reloadFn = std::function<base::Status()>;
// Re-resolves the server bypass set for these links: whether it changed.
using refreshBypassFn = std::function<base::Result<bool>(const std::vector<std::string>& links)>;
using ruleHistoryFn = std::function<std::optional<stats::RuleHistorySnapshot>()>;
using stoppedWorkersFn = std::function<std::vector<std::string>()>;

// The destination explanation: the dialer's answer for one flow, the target parser (its
// error text is the 400 reply) and the reply builder (target as sent, TCP outcome, UDP
// outcome, status report) returning the JSON object of the reply.
struct controlExplain {
  std::function<dialer::Outcome(const route::Meta&)> explain;
  std::function<base::Result<route::Meta>(std::string_view target)> parse;
  std::function<base::json::Object(std::string_view target, const dialer::Outcome& tcp,
                                   const dialer::Outcome& udp, const stats::Report& report)>
      reply;
};

// The delivery monitor the status report owns: `start` starts its sampling as a periodic
// job that runs until ctx ends, and the socket stops it when it closes; `warning` is its
// current warning, if any.
struct controlDelivery {
  std::function<periodicJob(const base::Context& ctx, periodicJobs& jobs)> start;
  std::function<std::optional<stats::Warning>()> warning;
};

// The network guard's current warnings. `start` is called once when the socket opens, with
// the socket's context, a function giving the prefixes routed around the tunnel and the jobs
// its refreshes run among; `warnings` is read by every status report.
struct controlNetworkGuard {
  std::function<void(const base::Context& ctx, std::function<std::vector<std::string>()> routed,
                     periodicJobs& jobs)>
      start;
  std::function<std::vector<stats::Warning>()> warnings;
};

// What the blob relay's bypass step may do on the control server.
class controlAccess {
 public:
  virtual ~controlAccess() = default;
  // False when the server has no bypass refresher: the relay then skips its bypass step.
  virtual bool HasBypassRefresher() const = 0;
  // The control lock; the three calls below are made while holding it.
  virtual std::mutex& ControlLock() = 0;
  virtual bool ChangeArmed() const = 0;
  virtual base::Result<bool> RefreshBypass(const std::vector<std::string>& links) = 0;
  virtual base::Result<mutation> Rehijack() = 0;
};

// The blob relay's route: called after the method (POST) and gate (root or owner) checks with
// a body of at most 4 MiB; its reply is sent as it is.
using blobViaHandler = std::function<base::http::Response(
    const base::Context& ctx, std::string_view body, controlAccess& control)>;

struct controlServeOptions {
  std::shared_ptr<stats::Counters> Counters;
  std::shared_ptr<const controlTunnel> Tunnel;
  std::string Server;
  std::string Mode;
  std::string UDPMode;
  transportInfoFn TransportInfo;
  runtimeStateFn Runtime;
  std::vector<std::string> UserBypass;
  std::shared_ptr<confirm::Engine> Engine;
  std::shared_ptr<controlMutator> Mutator;
  reloadFn Reload;
  refreshBypassFn RefreshBypass;
  std::function<void()> Shutdown;
  std::uint32_t OwnerUID = 0;
  std::shared_ptr<pathRecoveryOperation> Recoverer;
  std::shared_ptr<const hostnet::ContextDialer> ProbeDial;
  std::vector<stats::Warning> ConfigWarnings;
  ruleHistoryFn RuleHistory;
  stoppedWorkersFn StoppedWorkers;
  std::shared_ptr<appTrafficRecorder> AppTraffic;
  std::optional<controlExplain> Explain;
  blobViaHandler BlobVia;
  // Called once before the socket serves, so what it records is there for the first request.
  std::function<void()> OnControlReady;

  // Beyond the run's values: the status report's monitor and guard, and where the socket
  // lives (tests point these at a temporary folder).
  std::optional<controlDelivery> Delivery;
  std::optional<controlNetworkGuard> Guard;
  std::string SocketPath = std::string(kControlSocketPath);
  std::string PIDPath = std::string(kControlPIDPath);
  base::Clock* Clock = nullptr;  // the real clock when null
  // Where the samplers and the guard's refreshes run; it outlives the socket. The socket's
  // own when null.
  periodicJobs* Periodic = nullptr;
};

}  // namespace trelm::supervisor::detail
