// Admission of an update: the request, the slots, the protection it starts from, the staged
// package and its preparation, then the proofs the hand-over needs of the running Core. The
// long steps (reading and preparing the package) run without the mutation slot, so status
// reads and other changes are not held up; what changed meanwhile is seen by the checks made
// again once the slot is back.
#include "base/duration.h"
#include "base/log.h"
#include "base/quote.h"
#include "guardian/contract/errors.h"
#include "guardian/manager/manager.h"
#include "guardian/update/package_reader.h"
#include "guardian/update/update_error.h"
#include "guardian/update/update_preparer.h"

namespace trelm::guardian {
namespace {

// The prepared update discarded on every way out until the hand-over takes it over.
class DiscardUnlessHandedOver {
 public:
  explicit DiscardUnlessHandedOver(PreparedUpdate& prepared) : prepared_(&prepared) {}
  ~DiscardUnlessHandedOver() {
    if (prepared_ == nullptr) return;
    if (auto discarded = prepared_->Commit(); !discarded) {
      base::Log("guardian_update_discard_failed err={}", discarded.error().message());
    }
  }
  DiscardUnlessHandedOver(const DiscardUnlessHandedOver&) = delete;
  DiscardUnlessHandedOver& operator=(const DiscardUnlessHandedOver&) = delete;
  void HandOver() { prepared_ = nullptr; }

 private:
  PreparedUpdate* prepared_;
};

// Why the runtime state the health gate read is not the Core this update starts from.
base::Status runtimeRefreshCause(const base::Status& waited, std::int64_t pid, std::string_view version,
                                 const coreapi::RuntimeState& state) {
  if (!waited) return waited;
  if (state.PID != pid) {
    return base::Fail(base::Errorf(
        "the Core answering the control socket reports PID {}, but this update targets PID {}", state.PID, pid));
  }
  if (state.Version != version) {
    return base::Fail(
        base::Errorf("the Core answering the control socket reports version {}, but this update starts from {}",
                     base::Quote(state.Version), base::Quote(version)));
  }
  return base::Ok();
}

}  // namespace

base::Result<guardianapi::UpdateResult> Manager::Update(const base::Context& ctx,
                                                        const guardianapi::UpdateRequest& request) {
  UpdateOutcome outcome = update(ctx, request);
  if (!outcome.status) return base::Fail(outcome.status.error());
  return outcome.result;
}

base::Status Manager::acquireUpdateOperation(const base::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(update_mu_);
    update_cv_.notify_all();
  });
  std::unique_lock lock(update_mu_);
  update_cv_.wait(lock, [&] { return update_free_ || ctx.Done(); });
  if (ctx.Done()) return base::Fail(ctx.Err() ? *ctx.Err() : base::Error(base::ErrCanceled));
  update_free_ = false;
  return base::Ok();
}

void Manager::releaseUpdateOperation() {
  {
    std::lock_guard lock(update_mu_);
    update_free_ = true;
  }
  update_cv_.notify_all();
}

base::Status Manager::updateBlocked() const {
  if (recoveryBlocked_) return base::Fail(ErrRecoveryIncomplete);
  if (updateAttentionBlocked_) return base::Fail(UpdateNeedsAttentionError());
  return base::Ok();
}

bool Manager::readyForUpdate(const guardianapi::UpdateRequest& request) {
  const guardianapi::Status status = Status();
  return status.Desired == "on" && status.ProtectionState == "protected" && current_.PID != 0 &&
         runtime_.Version == request.FromVersion;
}

UpdateOutcome Manager::update(const base::Context& ctx, const guardianapi::UpdateRequest& request) {
  auto normalized = guardianapi::ValidateUpdateRequest(request);
  if (!normalized) return {{}, base::Fail(updateError("update_metadata_invalid", normalized.error()))};
  // Released in reverse: the mutation slot first, then the update slot, the fence last, so a
  // queued path recovery starts only once both slots are free.
  PathRecoveryFence fence(*this, pathRecoveryTransition::kOther);
  if (auto taken = acquireUpdateOperation(ctx); !taken) return {{}, taken};
  UpdateHold update_hold(*this);
  {
    if (auto acquired = acquireMutation(ctx); !acquired) return {{}, acquired};
    MutationHold hold(*this);
    if (auto blocked = updateBlocked(); !blocked) return {{}, blocked};
    if (updates_ == nullptr || !preparer_ || !updatePaths_ || updatePaths_->Staging.empty() ||
        updatePaths_->Snapshots.empty()) {
      return {updateResult(*normalized, Status().Phase, false, false), base::Fail(updateError("update_unavailable"))};
    }
    if (!readyForUpdate(*normalized)) {
      return {updateResult(*normalized, Status().Phase, false, false),
              base::Fail(updateError("update_state_invalid"))};
    }
  }
  return prepareAndHandOver(ctx, *normalized);
}

UpdateOutcome Manager::prepareAndHandOver(const base::Context& ctx, const guardianapi::UpdateRequest& request) {
  auto failed = [&](base::Error err) {
    return UpdateOutcome{updateResult(request, Status().Phase, false, false), base::Fail(std::move(err))};
  };
  auto package = readVerifiedUpdatePackage(request, *updatePaths_);
  if (!package) return failed(package.error());

  const base::TimePoint began = clock().Now();
  auto prepared = preparer_->Prepare(ctx, request, *package, *updatePaths_);
  base::Log("guardian_update_prepared to={} elapsed={} ok={}", request.ToVersion,
            base::Round(clock().Now() - began, std::chrono::milliseconds(1)),
            prepared.has_value());
  if (!prepared) {
    // A new version that cannot run is named as such: the advice differs from a failed unpack.
    if (updateErrorCode(prepared.error()) == "update_package_not_runnable") return failed(prepared.error());
    return failed(updateError("update_prepare_failed", prepared.error()));
  }
  PreparedUpdate& update = **prepared;
  DiscardUnlessHandedOver discard(update);
  if (update.RequiredGuardianProtocol() > guardianProtocol_) {
    return failed(updateError("guardian_protocol_unsupported"));
  }

  if (auto acquired = acquireMutation(ctx); !acquired) return failed(acquired.error());
  MutationHold hold(*this);
  if (auto blocked = updateBlocked(); !blocked) return {{}, blocked};
  if (!readyForUpdate(request)) return failed(updateError("update_state_invalid"));
  if (auto verified = runner_->Verify(current_); !verified) return failed(updateError("update_source_identity_failed"));

  auto [refreshed, waited] =
      health_->Wait(ctx, HealthTarget{.Version = request.FromVersion, .PID = current_.PID});
  if (auto cause = runtimeRefreshCause(waited, current_.PID, request.FromVersion, refreshed); !cause) {
    return failed(updateError("update_runtime_refresh_failed", cause.error()));
  }
  auto gateway = gatewayProvider_->DefaultGateway(ctx);
  if (!gateway) return failed(updateError("update_gateway_discovery_failed", gateway.error()));
  BarrierContext context = barrierContext_;
  context.Gateway = *gateway;
  context.ServerBypass = refreshed.ServerBypass;
  if (!PlanBarrier(context)) return failed(updateError("update_handoff_invalid"));
  if (auto bound = update.BindBarrierContext(context); !bound) {
    return failed(updateError("update_recovery_metadata_failed", bound.error()));
  }

  runtime_ = refreshed;
  discard.HandOver();
  return updatePreparedLocked(ctx, update, request, context);
}

}  // namespace trelm::guardian
