// A barrier outlives the Guardian that installed it: its ownership lived in that Guardian's
// memory, its routes live in the kernel. The next Guardian recognises such a barrier in the
// table and takes it as its own, so it ends the way any barrier of its own ends: released to a
// proven Core, or removed when protection is off.
#include <chrono>

#include "base/log.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {
namespace {

// The route lookups of the invariant are short; a hung `route` must not hold a publication.
constexpr std::chrono::seconds kBarrierLookupLimit{5};

}  // namespace

// The servers the configuration names (and the running Core's) through today's gateway; without
// any server the barrier holds its blocks alone. IPv6 blocks are always covered: the left
// barrier may hold them whatever this Guardian's own template says.
BarrierContext Manager::leftBarrierContext(const base::Context& ctx) {
  coreapi::RuntimeState with_servers;
  with_servers.ServerBypass = withConfiguredServerBypass(ctx, runtime_.ServerBypass);
  auto built = barrierContextForRuntime(ctx, with_servers);
  BarrierContext context = built && !built->ServerBypass.empty() ? *built : blockOnlyFallbackContext();
  context.BlockIPv6 = true;
  return context;
}

bool Manager::adoptLeftBarrier(const base::Context& ctx) {
  if (barrierOwnership_.proof != barrierProofNone) return false;
  if (barrierInTable_(ctx) != tristate::Tristate::True) return false;
  const BarrierContext context = leftBarrierContext(ctx);
  recordBarrierAttempt(context);
  barrierOwnership_.proof = barrierProofInstalled;
  base::Log("guardian_barrier_adopted servers={} block_only={}", context.ServerBypass.size(), context.blockOnly);
  return true;
}

base::Status Manager::removeLeftBarrier(const base::Context& ctx) {
  adoptLeftBarrier(ctx);
  return removeBarrier(ctx);
}

void Manager::holdLeftBarrierForRound(const base::Context& ctx) {
  if (recoveryBlocked_ || updateAttentionBlocked_ || current_.Uncertain) return;
  auto desired = store_->LoadDesired();
  if (!desired || *desired != "on") return;
  if (!adoptLeftBarrier(ctx) || current_.PID == 0) return;
  if (auto released = releaseBarrierToCore(ctx); !released) {
    needsAttention("on", "barrier_remove_failed");
    return;
  }
  if (auto published = setProtectedStatus(guardianapi::kPhaseCommitted, current_.PID, runtime_.Version, "");
      !published) {
    (void)failProtectedPublication(ctx, published.error(), runtime_);
  }
}

base::Status Manager::requireCaptureUnmasked() {
  auto lookup = base::WithTimeout(background(), kBarrierLookupLimit);
  const tristate::Tristate present = barrierInTable_(lookup.ctx);
  lookup.cancel();
  if (present == tristate::Tristate::True) return base::Fail(ErrCaptureMasked);
  return base::Ok();
}

base::Status Manager::failProtectedPublication(const base::Context& ctx, const base::Error& err,
                                               const coreapi::RuntimeState& state) {
  if (!base::Is(err, ErrCaptureMasked)) return failDNSActivation(ctx, "dns_verification_failed", err, state);
  needsAttention("on", "barrier_remove_failed");
  return base::Fail(err);
}

}  // namespace trelm::guardian
