/*
 * Tracks which network barrier the Manager owns and how far its installation is proven, and
 * installs, releases, removes or adjusts it accordingly. An install records the attempt before it
 * touches the system, so that even a half-done one can be removed later. A release to the Core
 * needs a proven install, while a removal works from any recorded state. The other methods choose
 * the context to install: one with server routes when servers and a gateway are known, else a
 * block-only one. The record, its proof and the generation counter are shared by them all.
 */
#include <algorithm>
#include <limits>

#include "base/log.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {
namespace {

// `into` followed by the entries of `more` it does not hold yet, in order.
void AppendMissing(std::vector<std::string>& into, const std::vector<std::string>& more) {
  // The search covers entries just added, so duplicates within `more` are dropped too. Starting
  // from an empty `into` therefore removes duplicates from a list.
  for (const auto& entry : more) {
    if (std::find(into.begin(), into.end(), entry) == into.end()) into.push_back(entry);
  }
}

std::string ErrorText(const base::Status& status) {
  return status ? std::string("<nil>") : status.error().message();
}

}  // namespace

// Wraps from the largest value to 1, not 0, so a recorded attempt never carries the credential 0
// of an empty record.
void Manager::advanceBarrierGeneration() {
  barrierGeneration_ = barrierGeneration_ == std::numeric_limits<barrierCredential>::max()
                           ? 1
                           : barrierGeneration_ + 1;
}

// Merges the new attempt into what is already owned, because routes of earlier attempts may still
// be in place and a removal must cover them. With nothing owned the context is taken as it is. In
// a merge, fields not handled below keep their earlier values.
void Manager::recordBarrierAttempt(const BarrierContext& context) {
  if (barrierOwnership_.proof == barrierProofNone) {
    barrierOwnership_.context = context;
  } else {
    BarrierContext& owned = barrierOwnership_.context;
    // A block-only attempt may come without a gateway; the known one is then kept.
    if (!context.Gateway.empty()) owned.Gateway = context.Gateway;
    // IPv6 blocking can be switched on by a later attempt but not off.
    owned.BlockIPv6 = owned.BlockIPv6 || context.BlockIPv6;
    // Stays block-only when both attempts are and no server is listed. One server in the merged
    // list is enough to end it.
    owned.blockOnly = owned.blockOnly && context.blockOnly;
    AppendMissing(owned.ServerBypass, context.ServerBypass);
    if (!owned.ServerBypass.empty()) owned.blockOnly = false;
  }
  advanceBarrierGeneration();
  barrierOwnership_.proof = barrierProofAttempted;
  barrierOwnership_.credential = barrierGeneration_;
}

base::Status Manager::installBarrier(const base::Context& ctx, const BarrierContext& context) {
  // Must come before Install: if that fails, the proof stays at attempted and removeBarrier still
  // knows what to clean up. Install gets the caller's context, not the merged one.
  recordBarrierAttempt(context);
  if (auto installed = barrier_->Install(ctx, context); !installed) return installed;
  barrierOwnership_.proof = barrierProofInstalled;
  return base::Ok();
}

// Hands over only a barrier known to stand. A failed release may be tried again, but an unproven
// install or a failed removal is refused without calling the barrier.
base::Status Manager::releaseBarrierToCore(const base::Context& ctx) {
  switch (barrierOwnership_.proof) {
    case barrierProofNone:
      return base::Ok();
    case barrierProofAttempted:
    case barrierProofRemoveFailed:
      return base::Fail(base::Error("release maintenance barrier before installation was proven"));
    case barrierProofInstalled:
    case barrierProofReleaseFailed:
      break;
  }
  BarrierContext owned = barrierOwnership_.context;
  // The runtime's server list is passed along so that routes the Core uses can be kept.
  if (auto released = barrier_->Release(ctx, owned, runtime_.ServerBypass); !released) {
    // The context, credential and generation stay as they were, so the next call can retry with
    // the same data.
    barrierOwnership_.proof = barrierProofReleaseFailed;
    return base::Fail(base::Errorf("release maintenance barrier to Core: {}", released.error()));
  }
  // The generation moves on even though nothing is owned now, so the credential just dropped no
  // longer matches it.
  advanceBarrierGeneration();
  barrierOwnership_ = BarrierOwnership{};
  return base::Ok();
}

// Unlike a release, this also accepts an attempt that was never proven. On failure the context is
// kept for another try, but a release is refused from then on.
base::Status Manager::removeBarrier(const base::Context& ctx) {
  if (barrierOwnership_.proof == barrierProofNone) return base::Ok();
  BarrierContext owned = barrierOwnership_.context;
  if (auto removed = barrier_->Remove(ctx, owned); !removed) {
    barrierOwnership_.proof = barrierProofRemoveFailed;
    return base::Fail(base::Errorf("remove maintenance barrier: {}", removed.error()));
  }
  advanceBarrierGeneration();
  barrierOwnership_ = BarrierOwnership{};
  return base::Ok();
}

base::Result<BarrierContext> Manager::barrierContextForRuntime(const base::Context& ctx,
                                                               const coreapi::RuntimeState& state) {
  BarrierContext context = barrierContext_;
  // The runtime's servers replace the configured ones; the two lists are not joined.
  if (!state.ServerBypass.empty()) context.ServerBypass = state.ServerBypass;
  // The gateway is looked up only if server routes need one, so a missing default route is no
  // error when there are no servers.
  if (context.Gateway.empty() && !context.ServerBypass.empty()) {
    auto gateway = gatewayProvider_->DefaultGateway(ctx);
    if (!gateway) return base::Fail(base::Errorf("resolve default gateway for barrier: {}", gateway.error()));
    context.Gateway = *gateway;
  }
  return context;
}

// The server list is left empty and IPv6 is always blocked, so this needs no lookup and cannot
// fail.
BarrierContext Manager::blockOnlyFallbackContext() const {
  BarrierContext context;
  context.Gateway = barrierContext_.Gateway;
  context.BlockIPv6 = true;
  context.RouterMode = barrierContext_.RouterMode;
  context.blockOnly = true;
  context.onLinkIPv6 = barrierContext_.onLinkIPv6;
  context.uplinkDev = barrierContext_.uplinkDev;
  return context;
}

// A runtime without a server list falls back to the block-only barrier too: a recovery must
// end with the machine closed, not with no barrier because the Core named no server.
base::Status Manager::installBarrierForRecovery(const base::Context& ctx, const coreapi::RuntimeState& state) {
  auto context = barrierContextForRuntime(ctx, state);
  // A failed gateway lookup ends here as well, since server routes cannot be built without it.
  if (!context || context->ServerBypass.empty()) return installBarrier(ctx, blockOnlyFallbackContext());
  return installBarrier(ctx, *context);
}

// Drops the caller's cancellation, so cleanup still runs after a cancelled request, and sets its
// own time limit instead.
base::CancelableContext Manager::cleanupContext(const base::Context& ctx) const {
  return base::WithTimeout(base::WithoutCancel(ctx), cleanupTimeout_);
}

base::Status Manager::retainMigrationBarrier(const base::Context& ctx, const BarrierContext& context) {
  auto cleanup = cleanupContext(ctx);
  auto installed = installBarrier(cleanup.ctx, context);
  cleanup.cancel();
  if (!installed) {
    return base::Fail(base::Errorf("restore migration barrier after legacy cleanup failure: {}", installed.error()));
  }
  return base::Ok();
}

// Known servers come first, then configured ones not yet listed. If the configured list is not
// available, the known servers are returned alone.
std::vector<std::string> Manager::withConfiguredServerBypass(const base::Context& ctx,
                                                             const std::vector<std::string>& known) {
  std::vector<std::string> joined;
  AppendMissing(joined, known);
  if (configuredServerBypass_) {
    if (auto configured = configuredServerBypass_(ctx)) AppendMissing(joined, *configured);
  }
  return joined;
}

// Does nothing when a proven barrier stands. The caller gets no result: a failed install is only
// logged and leaves the proof at attempted.
void Manager::holdBarrierAfterFailedStart(const base::Context& ctx, const coreapi::RuntimeState& state) {
  if (barrierOwnership_.proof == barrierProofInstalled) return;
  coreapi::RuntimeState with_servers = state;
  with_servers.ServerBypass = withConfiguredServerBypass(ctx, state.ServerBypass);
  auto built = barrierContextForRuntime(ctx, with_servers);
  BarrierContext context =
      built && !built->ServerBypass.empty() ? *built : blockOnlyFallbackContext();
  auto installed = installBarrier(ctx, context);
  base::Log("guardian_barrier_after_failed_start servers={} block_only={} err={}", context.ServerBypass.size(),
            context.blockOnly, ErrorText(installed));
}

// Adjusts a standing barrier in place, without removing it first. One that has a gateway is moved
// when the default gateway changes; one without is opened to the servers once both they and a
// gateway are known. Any missing piece leaves the barrier as it is.
void Manager::reopenBlockOnlyBarrierToServers(const base::Context& ctx) {
  if (barrierOwnership_.proof != barrierProofInstalled) return;
  const BarrierContext owned = barrierOwnership_.context;
  if (!owned.Gateway.empty()) {
    auto gateway = gatewayProvider_->DefaultGateway(ctx);
    if (!gateway || gateway->empty() || *gateway == owned.Gateway) return;
    std::vector<std::string> servers = owned.ServerBypass;
    AppendMissing(servers, runtime_.ServerBypass);
    servers = withConfiguredServerBypass(ctx, servers);
    if (servers.empty()) return;
    BarrierContext moved = owned;
    moved.Gateway = *gateway;
    moved.ServerBypass = servers;
    moved.blockOnly = false;
    // The record changes only after this succeeds; on failure it still describes the barrier as it
    // was.
    if (auto reasserted = barrier_->ReassertBypass(ctx, moved); !reasserted) {
      base::Log("guardian_barrier_gateway_refresh_failed old_gateway={} gateway={} err={}", owned.Gateway,
                *gateway, reasserted.error().message());
      return;
    }
    // Recording sets the proof back to attempted, so the next line has to restore it to installed.
    recordBarrierAttempt(moved);
    barrierOwnership_.proof = barrierProofInstalled;
    base::Log("guardian_barrier_gateway_refreshed old_gateway={} gateway={} servers={}", owned.Gateway, *gateway,
              servers.size());
    return;
  }
  coreapi::RuntimeState with_servers = runtime_;
  with_servers.ServerBypass = withConfiguredServerBypass(ctx, runtime_.ServerBypass);
  auto built = barrierContextForRuntime(ctx, with_servers);
  if (!built || built->Gateway.empty() || built->ServerBypass.empty()) return;
  BarrierContext reopened = *built;
  reopened.blockOnly = false;
  // IPv6 stays blocked if the old barrier blocked it, whatever the new context says.
  reopened.BlockIPv6 = reopened.BlockIPv6 || owned.BlockIPv6;
  if (auto reasserted = barrier_->ReassertBypass(ctx, reopened); !reasserted) {
    base::Log("guardian_barrier_reopen_failed gateway={} err={}", reopened.Gateway, reasserted.error().message());
    return;
  }
  recordBarrierAttempt(reopened);
  barrierOwnership_.proof = barrierProofInstalled;
  base::Log("guardian_barrier_reopened_to_servers gateway={} servers={}", reopened.Gateway,
            reopened.ServerBypass.size());
}

}  // namespace trelm::guardian
