// Starting and proving a Core for an update: the new version's in a hand-over, the previous
// one's in a rollback, the settled one's at start-up. A Core that does not prove itself is
// stopped before the caller goes on; one that cannot be proven gone is kept as uncertain, so
// the Guardian never loses track of a root process it started.
#include "base/log.h"
#include "guardian/manager/manager.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

constexpr const char* kStartFailed = "new_core_start_failed";
constexpr const char* kIdentityFailed = "new_core_identity_failed";
constexpr const char* kHealthFailed = "new_core_health_failed";
constexpr const char* kOwnershipUncertain = "core_ownership_uncertain";

}  // namespace

base::CancelableContext Manager::reserveRollback(const base::Context& ctx) const {
  auto deadline = ctx.Deadline();
  if (!deadline) return base::WithCancel(ctx);
  const base::TimePoint now = ctx.clock().Now();
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
  if (remaining <= std::chrono::nanoseconds::zero()) return base::WithCancel(ctx);
  const auto cleanup = std::min(cleanupTimeout_, remaining / 2);
  return base::WithDeadline(ctx, now + cleanup + (remaining - cleanup) / 2);
}

base::Result<StartedUpdateCore> Manager::startUpdateCore(const base::Context& ctx, std::string_view version) {
  auto reservation = reserveCleanup(ctx);
  if (!reservation) return base::Fail(updateError(kStartFailed));
  struct ReleaseStart {
    base::CancelFunc cancel;
    ~ReleaseStart() { cancel(); }
  } release_on_return{reservation->release};

  const base::TimePoint started_at = clock().Now();
  CoreStartOptions options;
  if (barrierOwnership_.proof == barrierProofInstalled) {
    options.GuardianBypassHandoff = barrierOwnership_.context.ServerBypass;
  }
  auto started = startRunner(*reservation, options);
  if (!started) {
    if (!base::Is(started.error(), ErrProcessOwnershipUncertain)) return base::Fail(updateError(kStartFailed));
    if (const Process* uncertain = UncertainProcess(started.error())) retainUncertain(*uncertain, started.error());
    return base::Fail(updateError(kOwnershipUncertain));
  }
  const Process process = *started;

  // Stopped, or kept as uncertain when it cannot be proven gone.
  auto cleanedUpOr = [&](const coreapi::RuntimeState& state, std::string_view code) -> base::Error {
    if (auto cleaned = cleanupCoreAfterFailedStart(ctx, process, state); !cleaned) {
      retainUncertain(process, cleaned.error());
      return updateError(kOwnershipUncertain);
    }
    return updateError(code);
  };

  if (auto verified = runner_->Verify(process); !verified) {
    base::Log("guardian_update_core_identity_failed version={} pid={} err={}", version, process.PID,
              verified.error().message());
    return base::Fail(cleanedUpOr(coreapi::RuntimeState{}, kIdentityFailed));
  }

  auto [state, waited] =
      health_->Wait(reservation->start, HealthTarget{.Version = std::string(version), .PID = process.PID});
  if (waited && state.PID == process.PID && state.Version == version) {
    return StartedUpdateCore{.process = process, .state = std::move(state)};
  }
  // Only a Core that never became healthy wrote a start failure about this start.
  std::string reported;
  if (!waited) {
    base::Log("guardian_update_core_health_failed version={} pid={} err={}", version, process.PID,
              waited.error().message());
    reported = coreReportedStartFailure(ctx, *reservation, process, started_at);
  } else {
    base::Log("guardian_update_core_health_failed version={} pid={} runtime_pid={} runtime_version={}", version,
              process.PID, state.PID, state.Version);
  }
  base::Error failed = cleanedUpOr(state, kHealthFailed);
  if (updateErrorCode(failed) == kHealthFailed) failed = withStartFailure(std::move(failed), reported);
  return base::Fail(std::move(failed));
}

}  // namespace trelm::guardian
