/*
 * Launches a Core, checks its identity and health, and only then lifts the barrier and publishes
 * protection. startCoreLockedWithBarrierRelease drives the sequence: it splits the caller's time
 * between start and cleanup, prepares barrier and routes, runs the process and passes a healthy
 * one to acceptHealthy. A failed identity check, health wait or device handover stops the process
 * first and then holds the barrier; if that stop fails, the process is retained as uncertain
 * instead. The steps share barrierOwnership_, current_, runtime_ and dnsStatus_, so their order
 * matters.
 */
#include <algorithm>

#include "base/log.h"
#include "base/quote.h"
#include "guardian/manager/composed_status.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {
namespace {

// A PID can be reused by the system, so the generation must match as well. A PID of 0 or an empty
// generation matches nothing, so two default Process values do not count as the same Core.
bool SameCore(const Process& a, const Process& b) {
  return a.PID > 0 && a.PID == b.PID && !a.Generation.empty() && a.Generation == b.Generation;
}

std::string ErrorText(const base::Status& status) {
  return status ? std::string("<nil>") : status.error().message();
}

}  // namespace

// The Core replaces a server's host route it finds; the barrier keeps the user's, so the
// removal after this Core, whichever way it ends, puts it back.
void Manager::rememberServerRoutesBeforeStart(const base::Context& ctx) {
  // Only ServerBypass is filled in, which is what the barrier context is built from here. An empty
  // list, or a context that cannot be built, ends the step quietly and the start goes ahead
  // without remembered routes.
  coreapi::RuntimeState with_servers;
  with_servers.ServerBypass = withConfiguredServerBypass(ctx, runtime_.ServerBypass);
  if (with_servers.ServerBypass.empty()) return;
  auto context = barrierContextForRuntime(ctx, with_servers);
  if (context) barrier_->RememberServerRoutes(ctx, *context);
}

void Manager::flushStalePFBeforeStart(const base::Context& ctx) {
  if (!flushStalePF_) return;
  auto [flushed, err] = flushStalePF_(ctx);
  // A run that found nothing and met no error stays silent. Only a real flush is recorded as an
  // incident, and a failed one does not stop the start.
  if (flushed || !err) base::Log("guardian_pf_reset_stale flushed={} err={}", flushed, ErrorText(err));
  if (flushed && reporter_) reporter_->Record("pf_residue", IncidentFailure{.Code = "pf_residue"});
}

// Splits the caller's time so that stopping a Core that failed to start still has a budget. The
// start context ends early by the smaller of half the remaining time and cleanupTimeout_, while
// caller keeps the full deadline. With 40 s left and a cleanupTimeout_ of 10 s the start gets 30
// s; with 8 s left it gets 4 s.
base::Result<Manager::CleanupReservation> Manager::reserveCleanup(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) {
    // Without a deadline there is nothing to split, but the start context still gets its own
    // cancel function, so the caller can release it in the same way.
    auto start = base::WithCancel(ctx);
    return CleanupReservation{start.ctx, ctx, start.cancel};
  }
  auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - ctx.clock().Now());
  if (remaining <= std::chrono::nanoseconds::zero() || ctx.Done()) {
    // A cancelled context reports its own error; a deadline that has passed by the clock but has
    // not yet ended the context is reported as exceeded.
    base::Error expired = ctx.Err() ? *ctx.Err() : base::Error(base::ErrDeadlineExceeded);
    return base::Fail(base::Errorf("accepted mutation deadline leaves no Core cleanup budget: {}", expired));
  }
  auto reserve = std::min(remaining / 2, cleanupTimeout_);
  auto start = base::WithDeadline(ctx, *deadline - reserve);
  return CleanupReservation{start.ctx, ctx, start.cancel};
}

base::Result<Process> Manager::startRunner(const CleanupReservation& reservation,
                                           const CoreStartOptions& options) {
  // An ExecCoreRunner also receives the caller's longer context for its own cleanup. Another
  // runner sees just the shortened start context.
  if (auto* exec = dynamic_cast<ExecCoreRunner*>(runner_.get())) {
    return exec->StartWithCleanupContext(reservation.start, options, reservation.caller);
  }
  return runner_->Start(reservation.start, options);
}

base::Status Manager::cleanupStartedCore(const base::Context& ctx, const Process& process) {
  auto bounded = base::WithTimeout(ctx, cleanupTimeout_);
  auto stopped = runner_->Stop(bounded.ctx, process);
  bounded.cancel();
  return stopped;
}

base::Status Manager::forceCleanupStartedCore(const base::Context& ctx, const Process& process) {
  auto bounded = base::WithTimeout(ctx, cleanupTimeout_);
  auto stopped = runner_->ForceStop(bounded.ctx, process);
  bounded.cancel();
  return stopped;
}

// Chooses how to stop by whether the runtime state names the same process. With process 60 and
// state PID 60 the Core gets Stop, cut loose from ctx's cancellation but still limited by
// cleanupTimeout_. An empty state, as passed after a failed Verify, leads to ForceStop under ctx.
base::Status Manager::cleanupCoreAfterFailedStart(const base::Context& ctx, const Process& process,
                                                  const coreapi::RuntimeState& state) {
  if (process.PID > 0 && process.PID == state.PID) return cleanupStartedCore(base::WithoutCancel(ctx), process);
  return forceCleanupStartedCore(ctx, process);
}

// Asks the runner for a failure code of this process since the given time. An empty answer records
// nothing, and the caller then publishes core_health_failed. A code x is recorded as corestart:x
// and published by the caller as core_x.
std::string Manager::coreReportedStartFailure(const base::Context& ctx, const CleanupReservation& reservation,
                                              const Process& process, base::TimePoint since) {
  auto read = StartFailureReadContext(ctx, reservation.start);
  std::string code = runner_->StartFailureCode(read.ctx, process, since);
  read.cancel();
  if (!code.empty() && reporter_) {
    reporter_->Record(fmt::format("corestart:{}", code), IncidentFailure{.Code = code});
  }
  return code;
}

// A start behind a held barrier needs the server routes in place: a failed Core's teardown
// may have taken them with it, and the next Core would then meet its own reject routes.
void Manager::reassertBypassBeforeStart(const base::Context& ctx) {
  // Only an installed proof comes with a context to reassert. A failure is logged and the start
  // continues, because the health wait that follows decides whether the Core is usable.
  if (barrierOwnership_.proof != barrierProofInstalled) return;
  const BarrierContext& owned = barrierOwnership_.context;
  if (owned.blockOnly || owned.ServerBypass.empty() || owned.Gateway.empty()) return;
  if (auto reasserted = barrier_->ReassertBypass(ctx, owned); !reasserted) {
    base::Log("guardian_barrier_bypass_reassert_failed gateway={} servers={} err={}", owned.Gateway,
              owned.ServerBypass.size(), reasserted.error().message());
  }
}

// Returns the runtime state only after acceptHealthy has succeeded. With release false, an
// installed barrier stays up and the published status is blocked rather than protected. An error
// from acceptHealthy is returned without stopping the Core here; current_ and runtime_ name it by
// then.
base::Result<coreapi::RuntimeState> Manager::startCoreLockedWithBarrierRelease(const base::Context& ctx,
                                                                               bool release) {
  flushStalePFBeforeStart(ctx);
  auto reservation = reserveCleanup(ctx);
  // Refused before anything is launched: with no cleanup time left, a Core that then failed could
  // not be stopped within the caller's deadline.
  if (!reservation) {
    needsAttention("on", "core_start_failed");
    return base::Fail(reservation.error());
  }
  base::CancelFunc release_start = reservation->release;
  // Cancels the start context on each way out, success included, so nothing that outlives this
  // call may depend on start_ctx. The cleanup paths use ctx and are not cut off by it.
  struct ReleaseStart {
    base::CancelFunc cancel;
    ~ReleaseStart() { cancel(); }
  } release_on_return{release_start};
  const base::Context& start_ctx = reservation->start;

  // A barrier a killed Guardian left is handed to this Core like one of this Guardian's own.
  adoptLeftBarrier(start_ctx);
  // The adoption above has to come first, because reassertBypassBeforeStart and the choice of
  // options below read barrierOwnership_, which it may change.
  reopenBlockOnlyBarrierToServers(start_ctx);
  reassertBypassBeforeStart(start_ctx);
  const base::TimePoint started_at = clock().Now();
  CoreStartOptions options;
  // Behind an installed barrier the Core is told which server bypass it takes over. Otherwise the
  // present host routes are remembered now, since after the launch the Core may have replaced
  // them.
  if (barrierOwnership_.proof == barrierProofInstalled) {
    options.GuardianBypassHandoff = barrierOwnership_.context.ServerBypass;
  } else {
    rememberServerRoutesBeforeStart(start_ctx);
  }

  auto started = startRunner(*reservation, options);
  if (!started) {
    // The process may still be running, so it is retained and the barrier step for a plain failure
    // is skipped. If the error carries no process, only the status and the returned error tell of
    // it.
    if (base::Is(started.error(), ErrProcessOwnershipUncertain)) {
      if (const Process* uncertain = UncertainProcess(started.error())) retainUncertain(*uncertain, started.error());
      needsAttention("on", "core_ownership_uncertain");
      return base::Fail(base::Errorf("start Core: {}", started.error()));
    }
    // No process came out of this start, so there is nothing to stop and no runtime state to pass.
    // ctx is used because start_ctx may have run out already.
    holdBarrierAfterFailedStart(ctx, coreapi::RuntimeState{});
    needsAttention("on", "core_start_failed");
    return base::Fail(base::Errorf("start Core: {}", started.error()));
  }
  const Process process = *started;

  // Used when the stop itself failed and the process may still run. It joins the failed step with
  // an ownership error holding a copy marked Uncertain, so neither cause is lost. Returning
  // through it skips holdBarrierAfterFailedStart.
  auto cleanupFailed = [&](base::Error step_error, base::Error cleanup_error) {
    retainUncertain(process, cleanup_error);
    needsAttention("on", "core_ownership_uncertain");
    Process latched = process;
    latched.Uncertain = true;
    return base::Fail(base::Join({std::move(step_error), OwnershipUncertain(latched, std::move(cleanup_error))}));
  };

  if (auto verified = runner_->Verify(process); !verified) {
    base::Error step = base::Errorf("verify started Core: {}", verified.error());
    if (auto cleaned = cleanupCoreAfterFailedStart(ctx, process, coreapi::RuntimeState{}); !cleaned) {
      return cleanupFailed(std::move(step), cleaned.error());
    }
    holdBarrierAfterFailedStart(ctx, coreapi::RuntimeState{});
    needsAttention("on", "core_identity_unverified");
    return base::Fail(std::move(step));
  }

  auto [healthy, health] = waitHealthy(start_ctx, process);
  if (!health) {
    base::Error step = base::Errorf("wait for Core health: {}", health.error());
    // Asked before the cleanup stops the process. ctx is passed along with the reservation because
    // start_ctx may be used up by the health wait that just failed.
    std::string recorded = coreReportedStartFailure(ctx, *reservation, process, started_at);
    if (auto cleaned = cleanupCoreAfterFailedStart(ctx, process, healthy); !cleaned) {
      return cleanupFailed(std::move(step), cleaned.error());
    }
    holdBarrierAfterFailedStart(ctx, healthy);
    needsAttention("on", recorded.empty() ? std::string("core_health_failed") : "core_" + recorded);
    return base::Fail(std::move(step));
  }

  // waitHealthy has matched the PIDs by now, so with a positive PID a failure here is cleaned up
  // by Stop rather than ForceStop.
  if (auto held = holdCoreDevice(start_ctx, process, healthy); !held) {
    base::Error step = base::Errorf("take the Core's utun device: {}", held.error());
    if (auto cleaned = cleanupCoreAfterFailedStart(ctx, process, healthy); !cleaned) {
      return cleanupFailed(std::move(step), cleaned.error());
    }
    holdBarrierAfterFailedStart(ctx, healthy);
    needsAttention("on", guardianapi::kCodeCoreDeviceHandoverFailed);
    return base::Fail(std::move(step));
  }

  // Runs on ctx, not start_ctx: the Core is healthy, so the time reserved for cleanup can be spent
  // on activating it.
  if (auto accepted = acceptHealthy(ctx, release, process, healthy); !accepted) {
    return base::Fail(base::Errorf("complete healthy Core activation: {}", accepted.error()));
  }
  return healthy;
}

// Checks PID and version again although the target names both, so an answer about another process
// is not accepted. The state is returned with an error too, because the caller needs it to choose
// the cleanup and to hold the barrier.
std::pair<coreapi::RuntimeState, base::Status> Manager::waitHealthy(const base::Context& ctx,
                                                                    const Process& process) {
  auto [state, waited] = health_->Wait(ctx, HealthTarget{.Version = coreVersion_, .PID = process.PID});
  if (!waited) return {state, waited};
  if (state.PID != process.PID) {
    return {state, base::Fail(base::Errorf("runtime PID {} does not match process PID {}", state.PID, process.PID))};
  }
  if (state.Version != coreVersion_) {
    return {state, base::Fail(base::Errorf("runtime version {} does not match expected {}",
                                           base::Quote(state.Version), base::Quote(coreVersion_)))};
  }
  return {state, base::Ok()};
}

// Any version passes: a Core of another version is adopted when that is allowed, and is
// replaced behind the barrier otherwise (see adoptExistingCore), instead of failing for ever.
std::pair<coreapi::RuntimeState, base::Status> Manager::waitAdoptable(const base::Context& ctx,
                                                                      const Process& process) {
  auto [state, waited] =
      health_->Wait(ctx, HealthTarget{.Version = coreVersion_, .PID = process.PID, .AnyVersion = true});
  if (!waited) return {state, waited};
  if (state.PID != process.PID) {
    return {state, base::Fail(base::Errorf("runtime PID {} does not match process PID {}", state.PID, process.PID))};
  }
  // Logged only when adoption across versions is allowed. Otherwise the mismatch is still returned
  // as success, with the state, and the caller decides.
  if (adoptAcrossVersions_ && state.Version != coreVersion_) {
    base::Log("guardian_core_adopted_across_versions pid={} core_version={} guardian_version={}", process.PID,
              state.Version, coreVersion_);
  }
  return {state, base::Ok()};
}

// Reuses the watch of the current Core when PID and generation match, so repeated passes over one
// Core do not each add a monitor task. A watch without an Exit starts no monitor.
Process Manager::watchedCore(const Process& process) {
  if (SameCore(current_, process) && current_.Exit) return current_;
  Process watched = runner_->Watch(process);
  if (watched.Exit) startTask([this, watched](const base::Context& tasks) { monitor(tasks, watched); });
  return watched;
}

// Makes a healthy Core the current one. current_ and runtime_ are set before the first step that
// can fail, so later code knows which Core runs even after an error. DNS is handled before the
// barrier: if it fails, the barrier has not been released.
base::Status Manager::acceptHealthy(const base::Context& ctx, bool release, const Process& process,
                                    const coreapi::RuntimeState& state) {
  Process accepted = watchedCore(process);
  current_ = accepted;
  runtime_ = state;

  if (auto managed = ensureDNSManaged(ctx, state); !managed) return managed;

  adoptLeftBarrier(ctx);
  switch (barrierOwnership_.proof) {
    case barrierProofNone:
      break;
    // Without release this ends as a success with traffic still blocked. With release the status
    // is published first and the case below then lifts the barrier.
    case barrierProofInstalled:
      publishBarrierActive(accepted.PID, state.Version);
      if (!release) return base::Ok();
      [[fallthrough]];
    case barrierProofReleaseFailed:
      // Arrivals from the case above have release set and pass this test. It stops a barrier whose
      // earlier release failed when no new release is asked for.
      if (barrierOwnership_.proof == barrierProofReleaseFailed && !release) {
        needsAttention("on", "barrier_install_unproven");
        return base::Fail(base::Error("maintenance barrier installation is unproven"));
      }
      if (auto released = releaseBarrierToCore(ctx); !released) {
        needsAttention("on", "barrier_remove_failed");
        return released;
      }
      break;
    // It is not known here whether the barrier is in place, so neither a release nor a protected
    // status is tried.
    case barrierProofAttempted:
    case barrierProofRemoveFailed:
      needsAttention("on", "barrier_install_unproven");
      return base::Fail(base::Error("maintenance barrier installation is unproven"));
  }

  if (auto published = setProtectedStatus(guardianapi::kPhaseCommitted, accepted.PID, state.Version, "");
      !published) {
    return failProtectedPublication(ctx, published.error(), state);
  }
  return base::Ok();
}

void Manager::publishBarrierActive(std::int64_t pid, std::string_view core_version) {
  setStatus(ComposeStatus("on", guardianapi::kPhaseBarrierActive, "blocked", pid, core_version));
}

// Both checks come before the reporter and the status are touched, so a refusal leaves the
// previous status standing. DNS must be managed or not needed, and the capture must be unmasked.
base::Status Manager::setProtectedStatus(std::string_view phase, std::int64_t pid, std::string_view core_version,
                                         std::string_view last_error) {
  if (dnsStatus_.State != "managed" && dnsStatus_.State != "not_needed") {
    return base::Fail(
        base::Errorf("cannot publish protected status with DNS state {}", base::Quote(dnsStatus_.State)));
  }
  if (auto unmasked = requireCaptureUnmasked(); !unmasked) {
    base::Error masked = base::Errorf("cannot publish protected status: {}", unmasked.error());
    // The sentinel lets a caller tell a masked capture from a refusal over DNS by base::Is instead
    // of by text.
    masked.WithSentinel(ErrCaptureMasked);
    return base::Fail(std::move(masked));
  }
  if (reporter_) reporter_->Transition("protected", last_error);
  guardianapi::Status status = ComposeStatus("on", phase, "protected", pid, core_version);
  status.LastError = std::string(last_error);
  setStatus(std::move(status));
  return base::Ok();
}

// An inspection that fails refuses just as a present legacy Core does, under its own code. Without
// a legacy_ object there is nothing to ask and the check passes.
base::Status Manager::requireLegacyReleased(const base::Context& ctx) {
  if (!legacy_) return base::Ok();
  auto present = legacy_->Present(ctx);
  if (!present) {
    needsAttention("on", "legacy_core_state_failed");
    return base::Fail(base::Errorf("inspect legacy Core ownership: {}", present.error()));
  }
  if (*present) {
    needsAttention("on", "legacy_core_migration_pending");
    return base::Fail(base::Error("legacy Core ownership requires migration"));
  }
  return base::Ok();
}

}  // namespace trelm::guardian
