/*
 * Carries the network path through fixed stages, from observing the network to verifying it, and
 * stops at the first that fails. Each stage is announced before its work begins, so failedAt
 * already names the right one on an early return. One mutex covers the whole run. The remembered
 * network changes only after a successful rebind, so a later attempt starts from the one the
 * routes were last moved for.
 */
#include "supervisor/pathrecovery/recoverer.h"

#include "supervisor/underlay/recovery_error.h"

namespace trelm::supervisor::detail {

// The two references and the two raw pointers are not owned and must outlive this object; the
// other arguments are kept as its own copies.
livePathRecoverer::livePathRecoverer(underlayManager& underlay, recoveryTransports& transports,
                                     tunHandle tun, UnderlaySnapshot previous,
                                     std::vector<std::string> serverBypass,
                                     const bypassStore* bypass, std::vector<std::string> userBypass,
                                     std::function<base::Status(const base::Context&)> verify,
                                     std::mutex* controlLock)
    : underlay_(underlay),
      transports_(transports),
      tun_(std::move(tun)),
      previous_(std::move(previous)),
      serverBypass_(std::move(serverBypass)),
      bypass_(bypass),
      userBypass_(std::move(userBypass)),
      verify_(std::move(verify)),
      controlLock_(controlLock) {}

UnderlaySnapshot livePathRecoverer::previous() const {
  // Waits for a running recovery to end, since that holds the same mutex throughout.
  std::lock_guard lock(mu_);
  return previous_;
}

std::vector<std::string> livePathRecoverer::currentServerBypass() const {
  return bypass_ != nullptr ? bypass_->cidrs() : serverBypass_;
}

std::unique_lock<std::mutex> livePathRecoverer::holdControlLock() const {
  // An empty lock owns nothing, so callers can keep the result in a local variable whether or not
  // there is a control lock.
  if (controlLock_ == nullptr) return {};
  return std::unique_lock(*controlLock_);
}

base::Status livePathRecoverer::blockIPv6(const base::Context& ctx) {
  auto control = holdControlLock();
  return underlay_.BlockIPv6(ctx);
}

// The caller must hold mu_, because previous_ is read and written here. The control lock must not
// already be held by this thread, as it is taken below and is not recursive.
base::Status livePathRecoverer::rebind(const base::Context& ctx, const UnderlaySnapshot& next) {
  auto control = holdControlLock();
  tunHandle tun = tun_;
  std::vector<std::string> servers;
  // Both parts come from one routerPlan call. The endpoints go into a local copy of the handle, so
  // tun_ stays as it was captured.
  if (tun.RouterMode && bypass_ != nullptr) {
    auto [prefixes, endpoints] = bypass_->routerPlan();
    servers = std::move(prefixes);
    tun.RouterServers = std::move(endpoints);
  } else {
    servers = currentServerBypass();
  }
  if (auto s = underlay_.Rebind(ctx, tun, previous_, next, servers, userBypass_); !s) return s;
  // Reached only after the rebind succeeded; after a failure the next attempt again starts from
  // the old network.
  previous_ = next;
  return base::Ok();
}

// True when the transports are back; false when only the UDP transport stayed down.
base::Result<bool> livePathRecoverer::recoverTransports(const base::Context& ctx) {
  auto recovered = transports_.Recover(ctx);
  if (recovered) return true;
  const base::Error& err = recovered.error();
  if (const auto* failed = base::As<transportSetError>(err); failed && failed->Slot == kUDPSlot) {
    return false;
  }
  // Passed on unchanged, so the caller can still recognise a cancellation or timeout rather than
  // an unavailable transport.
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) {
    return base::Fail(err);
  }
  return base::Fail(NewPathRecoveryError(kCodeTransportUnavailable, err.message()));
}

base::Result<PathRecoverySnapshot> livePathRecoverer::RecoverPath(
    const base::Context& ctx, const PathRecoveryRequest&, const recoveryProgress& progress,
    PathRecoverySnapshot& failedAt) {
  std::lock_guard lock(mu_);
  // Progress receives the state "recovering", but failedAt then keeps only the stage, leaving the
  // final state to the caller.
  auto enter = [&](std::string_view stage) {
    failedAt = {.State = std::string(kRecoveryRecovering), .Stage = std::string(stage)};
    if (progress) progress(failedAt);
    failedAt = {.Stage = std::string(stage)};
  };
  enter(kStageObserve);
  auto next = underlay_.Observe(ctx);
  if (!next) return base::Fail(next.error());
  enter(kStageValidateCapture);
  // Counts as part of the capture stage, so a failed IPv6 block is reported as "validate_capture".
  if (auto s = blockIPv6(ctx); !s) return base::Fail(s.error());
  if (auto s = underlay_.ValidateCapture(ctx, tun_); !s) return base::Fail(s.error());
  enter(kStageRebindUnderlay);
  if (auto s = rebind(ctx, *next); !s) return base::Fail(s.error());
  enter(kStageTransportHealth);
  auto transports = recoverTransports(ctx);
  if (!transports) return base::Fail(transports.error());
  // Returns before the verify stage, so verify_ does not run when UDP alone is down.
  if (!*transports) {
    return PathRecoverySnapshot{.State = std::string(kRecoveryNeedsAttention),
                                .Stage = std::string(kStageTransportHealth),
                                .ErrorCode = std::string(kCodeTransportUnavailable)};
  }
  enter(kStageVerify);
  if (auto s = verify_(ctx); !s) {
    return base::Fail(NewPathRecoveryError(kCodeVerificationFailed, s.error().message()));
  }
  PathRecoverySnapshot done{.State = std::string(kRecoveryRecovering),
                            .Stage = std::string(kRecoverySucceeded)};
  if (progress) progress(done);
  return PathRecoverySnapshot{.State = std::string(kRecoverySucceeded),
                              .Stage = std::string(kRecoverySucceeded)};
}

}  // namespace trelm::supervisor::detail
