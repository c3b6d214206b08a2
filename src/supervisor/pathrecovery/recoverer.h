// The Core's recovery of its network path after the machine changed network: observe the
// underlay, check the capture, move the bypass routes, bring the transports back, verify.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "supervisor/bypass/bypass_store.h"
#include "supervisor/capture/tun_handle.h"
#include "supervisor/transport/set.h"
#include "supervisor/underlay/manager.h"
#include "supervisor/underlay/snapshot.h"

namespace trelm::supervisor {

inline constexpr std::string_view kRecoveryIdle = "idle";
inline constexpr std::string_view kRecoveryRecovering = "recovering";
inline constexpr std::string_view kRecoverySucceeded = "succeeded";
inline constexpr std::string_view kRecoveryBlocked = "blocked";
inline constexpr std::string_view kRecoveryNeedsAttention = "needs_attention";

inline constexpr std::string_view kStageObserve = "observe";
inline constexpr std::string_view kStageValidateCapture = "validate_capture";
inline constexpr std::string_view kStageRebindUnderlay = "rebind_underlay";
inline constexpr std::string_view kStageTransportHealth = "transport_health";
inline constexpr std::string_view kStageVerify = "verify";

struct PathRecoveryRequest {
  std::string Reason;
  std::string Generation;
};

struct PathRecoverySnapshot {
  std::string ID;
  std::string State;
  std::string Stage;
  std::string Reason;
  std::string Generation;
  int Attempt = 0;
  std::string ErrorCode;
  std::string Detail;
  base::TimePoint StartedAt = base::ZeroTime();
  base::TimePoint UpdatedAt = base::ZeroTime();

  bool operator==(const PathRecoverySnapshot&) const = default;
};

namespace detail {

// Restarts the main and UDP transports together.
class recoveryTransports {
 public:
  virtual ~recoveryTransports() = default;
  virtual base::Status Recover(const base::Context& ctx) = 0;
};

using recoveryProgress = std::function<void(const PathRecoverySnapshot&)>;

class pathRecoverer {
 public:
  virtual ~pathRecoverer() = default;
  virtual base::Result<PathRecoverySnapshot> RecoverPath(const base::Context& ctx,
                                                         const PathRecoveryRequest& request,
                                                         const recoveryProgress& progress,
                                                         PathRecoverySnapshot& failedAt) = 0;
};

class livePathRecoverer final : public pathRecoverer {
 public:
  // `controlLock` (the mutation engine's change lock) is held while the bypass routes move.
  livePathRecoverer(underlayManager& underlay, recoveryTransports& transports, tunHandle tun,
                    UnderlaySnapshot previous, std::vector<std::string> serverBypass,
                    const bypassStore* bypass, std::vector<std::string> userBypass,
                    std::function<base::Status(const base::Context&)> verify,
                    std::mutex* controlLock = nullptr);

  // On failure `failedAt` holds the stage that failed; a UDP-only transport failure is a
  // success whose snapshot says "needs_attention".
  base::Result<PathRecoverySnapshot> RecoverPath(const base::Context& ctx,
                                                 const PathRecoveryRequest& request,
                                                 const recoveryProgress& progress,
                                                 PathRecoverySnapshot& failedAt) override;

  UnderlaySnapshot previous() const;

 private:
  std::vector<std::string> currentServerBypass() const;
  std::unique_lock<std::mutex> holdControlLock() const;
  // The network may have gained IPv6 since the capture: blocking is decided afresh.
  base::Status blockIPv6(const base::Context& ctx);
  base::Status rebind(const base::Context& ctx, const UnderlaySnapshot& next);
  base::Result<bool> recoverTransports(const base::Context& ctx);

  mutable std::mutex mu_;  // held for a whole recovery; guards previous_
  underlayManager& underlay_;
  recoveryTransports& transports_;
  const tunHandle tun_;
  UnderlaySnapshot previous_;
  const std::vector<std::string> serverBypass_;
  const bypassStore* bypass_;
  const std::vector<std::string> userBypass_;
  const std::function<base::Status(const base::Context&)> verify_;
  // The control lock, held across every route change of a recovery (the IPv6 block and the
  // rebind) so none interleaves with a re-capture, a refollow or an armed change; may be
  // null.
  std::mutex* const controlLock_;
};

}  // namespace detail
}  // namespace trelm::supervisor
