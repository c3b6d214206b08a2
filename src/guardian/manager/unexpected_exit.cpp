/*
 * Waits for a Core process to end and decides what follows: forget it, or put the barrier in and
 * start a replacement. The waiting part turns the exit into an error and hands it to the handler,
 * which must be admitted as a recovery and then take the mutation slot. Only under that slot does
 * it compare the dead process with the current one and read the stored intent, whose answer picks
 * the path.
 */
#include "base/log.h"
#include "base/time_text.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {
namespace {

// PID and generation both have to match, since the system reuses PIDs; a zero PID or an empty
// generation matches nothing, not even itself.
bool SameCore(const Process& a, const Process& b) {
  return a.PID > 0 && a.PID == b.PID && !a.Generation.empty() && a.Generation == b.Generation;
}

}  // namespace

void Manager::monitor(const base::Context& ctx, const Process& process) {
  auto exited = process.Exit->Receive(ctx);
  if (!exited && ctx.Done()) return;
  base::Error exit_error("Core exit channel closed");
  if (exited && !*exited) exit_error = exited->error();
  if (exited && *exited) exit_error = base::Error("Core exited");
  handleUnexpectedExit(std::move(exit_error), process);
}

void Manager::handleUnexpectedExit(base::Error exit_error, const Process& process) {
  auto admitted = admitRecovery();
  if (!admitted) return;
  // The locals are destroyed in reverse order: the timeout is cancelled, the hold ends, and done
  // runs last.
  struct Finish {
    std::function<void()> done;
    ~Finish() { done(); }
  } finish{admitted->done};
  if (!acquireMutation(admitted->ctx)) return;
  MutationHold hold(*this);
  auto restart = base::WithTimeout(admitted->ctx, restartTimeout_);
  struct Cancel {
    base::CancelFunc cancel;
    ~Cancel() { cancel(); }
  } cancel_restart{restart.cancel};

  // While this handler waited for the slot, another operation may have replaced the Core. If
  // process is 100 and current_ is already 200, the exit is stale and must not touch the new one.
  if (!SameCore(process, current_)) return;
  base::Log("guardian_core_exited_unexpectedly pid={} err={}", process.PID, exit_error.message());

  auto intent = store_->LoadIntentSnapshot(clock().Now());
  if (!intent) {
    // With the intent unreadable no Core is started, and the device is dropped only once the
    // barrier is proven installed.
    if (barrierOwnership_.proof != barrierProofInstalled) (void)installBarrierForRecovery(restart.ctx, runtime_);
    if (barrierOwnership_.proof == barrierProofInstalled) dropCoreDevice("barrier_installed");
    needsAttention("on", base::Is(intent.error(), ErrMaintenanceHoldUnreadable) ? "intent_unreadable"
                                                                                : "desired_state_read_failed");
    return;
  }
  if (intent->HoldArmed) {
    base::Log("guardian_core_exit_under_hold reason={} expires_at={}", intent->Hold.Reason,
              base::FormatRFC3339(intent->Hold.ExpiresAt));
    current_ = Process{};
    dropCoreDevice("maintenance_hold");
    return;
  }
  if (intent->Desired != "on") {
    current_ = Process{};
    dropCoreDevice("desired_off");
    return;
  }

  coreapi::RuntimeState last = runtime_;
  current_ = Process{};
  // Until the barrier is proven in, the dead Core's device keeps its capture routes leading
  // nowhere; a barrier that failed leaves them so.
  if (auto installed = installBarrierForRecovery(restart.ctx, last); !installed) {
    needsAttention("on", "barrier_install_failed");
  } else {
    dropCoreDevice("barrier_installed");
    needsAttention("on", "core_unexpected_exit");
  }
  // Tried even when the barrier failed to install. There is no loop: a failure ends this handler.
  if (auto started = startCoreLockedWithBarrierRelease(restart.ctx, true); !started) {
    needsAttentionUnlessDNSActivationFailure("core_restart_failed");
    return;
  }
  if (barrierOwnership_.proof != barrierProofNone) {
    if (auto removed = removeBarrier(restart.ctx); !removed) needsAttention("on", "barrier_remove_failed");
  }
}

}  // namespace trelm::guardian
