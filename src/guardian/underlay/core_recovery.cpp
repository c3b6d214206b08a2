/*
 * Turns a path recovery request into at most one call to the Core and remembers the last snapshot
 * accepted. A request is validated first, then looked up by generation, and posted if the lookup
 * finds nothing. A successful reply is converted, redacted and stored under the mutex; a failed
 * one leaves the stored snapshot alone.
 */
#include "guardian/underlay/core_recovery.h"

#include <utility>

#include "base/log.h"

namespace trelm::guardian::underlay {
namespace {

coreapi::PathRecoveryReply PostToCore(const base::Context& ctx,
                                      const guardianapi::RecoveryRequest& request) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kCoreRecoveryLimit);
  auto reply = coreapi::RecoverPathControl(bounded, std::string(coreapi::kCoreSocketPath),
                                           request.Reason, request.Generation);
  cancel();
  return reply;
}

}  // namespace

guardianapi::RecoverySnapshot FromCoreSnapshot(const coreapi::PathRecoverySnapshot& core) {
  return guardianapi::RedactRecoverySnapshot({
      .RecoveryID = core.RecoveryID,
      .State = core.State,
      .Stage = core.Stage,
      .Reason = core.Reason,
      .Generation = core.Generation,
      .LastErrorCode = core.LastErrorCode,
      .Detail = core.Detail,
      .Attempt = core.Attempt,
      .StartedAt = {core.StartedAt, 0},
      .UpdatedAt = {core.UpdatedAt, 0},
  });
}

// An empty `std::function` tests false, which selects the real socket call; tests pass their own.
CorePathRecovery::CorePathRecovery(Post post)
    : post_(post ? std::move(post) : Post(PostToCore)) {}

std::optional<guardianapi::RecoverySnapshot> CorePathRecovery::Known(
    const std::string& generation) {
  std::lock_guard lock(mu_);
  // An empty generation matches nothing, so it can't be answered from memory. The reason is not
  // compared.
  if (last_ && !generation.empty() && last_->Generation == generation) return last_;
  return std::nullopt;
}

base::Result<guardianapi::RecoverySnapshot> CorePathRecovery::RequestPathRecovery(
    const base::Context& ctx, const guardianapi::RecoveryRequest& request) {
  auto valid = guardianapi::ValidateRecoveryRequest(request.Reason, request.Generation);
  if (!valid) return base::Fail(valid.error());
  if (auto known = Known(valid->Generation)) return *known;
  base::Log("guardian_path_recovery_requested reason={} generation={}", valid->Reason,
            valid->Generation);
  // Sends the validated form, not the caller's text: " underlay_changed " goes out without its
  // spaces.
  auto reply = post_(ctx, *valid);
  if (!reply.Result) {
    base::Log("guardian_path_recovery_failed reason={} generation={} err={}", valid->Reason,
              valid->Generation, reply.Result.error().message());
    return base::Fail(reply.Result.error());
  }
  guardianapi::RecoverySnapshot accepted = FromCoreSnapshot(reply.Snapshot);
  std::lock_guard lock(mu_);
  // One snapshot is kept, so asking for generations A, B and then A again posts three times.
  last_ = accepted;
  return accepted;
}

}  // namespace trelm::guardian::underlay
