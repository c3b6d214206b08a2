// The network guard: warnings about what on this machine can take traffic past the tunnel
// or compete with it, refreshed in the background and handed out as copies without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/context.h"
#include "base/error.h"
#include "overlay/tenant.h"
#include "stats/warning.h"
#include "supervisor/guard/stray.h"
#include "supervisor/lifecycle/periodic.h"

namespace trelm::supervisor {

inline constexpr std::chrono::seconds kGuardRefreshInterval{15};
inline constexpr std::chrono::seconds kGuardRefreshBudget{4};

// Runs a program with arguments under ctx: its trimmed combined output, or the failure
// (ctx's error when ctx ended meanwhile).
using ReadCommand = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

base::Result<std::string> ReadSystemCommand(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args);

// True when "pgrep -fl <pattern>" lists something for any pattern, tried in order.
bool AnyProcessDetected(const base::Context& ctx, const ReadCommand& read,
                        const std::vector<std::string>& patterns);

// Each is the empty warning when there is nothing to say (or its command failed).
stats::Warning TailscaleWarning(const base::Context& ctx, const ReadCommand& read);
stats::Warning SystemProxyWarning(const base::Context& ctx, const ReadCommand& read);
stats::Warning PacketTunnelWarning(const base::Context& ctx, const ReadCommand& read);

// The three checks above in order, without the empty ones.
std::vector<stats::Warning> CoexistenceWarnings(const base::Context& ctx, const ReadCommand& read);

class NetworkGuard {
 public:
  // One refresh's warnings, computed under the refresh's budget.
  using Collect = std::function<std::vector<stats::Warning>(const base::Context&, StrayTracker&)>;
  using DetectTenants = std::function<std::vector<overlay::Tenant>()>;

  NetworkGuard(Collect collect, DetectTenants detect);
  ~NetworkGuard();
  NetworkGuard(const NetworkGuard&) = delete;
  NetworkGuard& operator=(const NetworkGuard&) = delete;

  // Runs the first refresh, then refreshes every 15 s on ctx's clock, as one of `jobs`, until
  // ctx ends or the guard is destroyed.
  void Start(const base::Context& ctx, detail::periodicJobs& jobs);
  // A copy of the last list; empty before the first refresh ends.
  std::vector<stats::Warning> Warnings() const;

 private:
  // Only the first refresh in Start and then the job run it, never two at once.
  void Refresh(const base::Context& ctx);

  Collect collect_;
  DetectTenants detect_;
  StrayTracker stray_;
  std::optional<std::vector<overlay::Tenant>> baseline_;
  base::AtomicSharedPtr<const std::vector<stats::Warning>> value_;
  detail::periodicJob refreshes_;
};

}  // namespace trelm::supervisor
