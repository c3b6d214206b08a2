// The member's background worker: while protected it fetches the member's sealed manifest
// from the store of the server in use, applies it, records the outcome and writes this
// device's status; every 15 min once settled, backing off after failures, at once on request,
// and through the other fleet servers by way of the Core's relay while the tunnel is down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "coreapi/records.h"
#include "fleet/records.h"
#include "guardian/fleet/fallback_claims.h"
#include "guardian/fleet/manifest_apply.h"
#include "guardian/fleet/report_sender.h"

namespace trelm::guardian {

inline constexpr std::chrono::seconds fleetPullPoll{15};
inline constexpr std::chrono::seconds fleetPullFirstDelay{60};
inline constexpr std::chrono::minutes fleetPullInterval{15};
inline constexpr std::chrono::seconds fleetPullMinBackoff{60};
inline constexpr std::chrono::hours fleetPullMaxBackoff{1};

inline const base::Sentinel errFleetWorkerNotRunning{"the fleet worker is not running"};

// What the status report after a pull needs; without it no status is sent.
struct fleetStatusDeps {
  std::function<base::Result<coreapi::RuntimeState>(const base::Context&)> runtime;
  blobPutFunc put;
  std::function<std::string()> deviceName;  // may be absent
};

class fleetPuller {
 public:
  std::string configPath;
  std::function<bool()> isProtected;
  std::function<base::Result<std::string>(const base::Context&, const std::string& id)> fetch;
  fleetApplyDeps deps;
  base::Clock* now = &base::RealClock();
  base::Duration poll = fleetPullPoll;
  tunnelDownFunc tunnelDown;
  blobViaFunc blobVia;
  std::optional<fleetStatusDeps> status;
  std::string version;

  // The first scheduled pull no earlier than 60 s from now.
  void start();
  // start, then a step on every tick and on every pull request, until ctx ends.
  void Run(const base::Context& ctx);
  // One immediate pull on the worker; success once it ran, whatever its outcome.
  base::Status pullNow(const base::Context& ctx);

  // One step; a fault escaping it is logged with its stack and counted as a failure.
  void safeStep(const base::Context& ctx);
  // A pull request's step: the schedule is due now and the back-off forgotten.
  void requestedStep(const base::Context& ctx);

  base::Clock::TimePoint nextPull() const { return next_; }
  int failureCount() const { return failures_; }

  // The status after a pull (also used on its own by tests).
  void reportAfterPull(const base::Context& ctx);
  base::Status reportStatus(const base::Context& ctx, const memberState& state);

 private:
  struct pullRequest {
    bool taken = false;
    bool done = false;
  };
  struct loopEvents {
    std::mutex mu;
    std::condition_variable cv;
    bool ticked = false;
    bool running = false;
    bool stopped = false;
    std::shared_ptr<pullRequest> pending;
  };

  void step(const base::Context& ctx);
  void failed();
  void settled(const std::string& code);
  void recordRejected(const std::string& code);
  void fetchThroughAnotherServer(const base::Context& ctx, const guardianapi::TunnelDown& down,
                                 const memberState& state);
  applyResult applyDetached(const base::Context& ctx, const std::string& blob);

  std::shared_ptr<loopEvents> events_ = std::make_shared<loopEvents>();
  base::Clock::TimePoint notBefore_{};
  base::Clock::TimePoint next_{};
  int failures_ = 0;
  bool wasProtected_ = false;
  std::string lastCode_;
  fallbackClaims claims_;
};

// The puller on the Core's control socket and the tunnel, with the apply's live hooks.
std::shared_ptr<fleetPuller> newFleetPuller(std::string config_path, std::function<bool()> is_protected,
                                            std::function<base::Result<std::string>(const base::Context&)> restart,
                                            tunnelDownFunc tunnel_down);

// The status record a member writes.
fleet::DeviceStatus buildDeviceStatus(const memberState& state, const coreapi::RuntimeState& runtime,
                                      const std::string& server, std::int64_t at, const std::string& version);
// The configured server the Core runs, empty when it cannot be told.
std::string statusServerName(const std::string& config_path, const coreapi::RuntimeState& runtime);

}  // namespace trelm::guardian
