/*
 * Swaps the running Core for a new one while a barrier is in place, and decides when that is due.
 * A settings change comes in through RestartCoreForSettings, which takes the mutation slot and
 * calls restartCoreBehindBarrierLocked; that one expects the slot to be held already. The order is
 * install barrier, stop the old Core, reassert the bypass, start the new Core, release the barrier
 * to it, publish. The stale-link check compares an adopted Core with the configured transport and
 * changes nothing itself.
 */
#include "base/log.h"
#include "base/strings.h"
#include "guardian/manager/manager.h"

namespace trelm::guardian {

// The bool tells whether the replacement got as far as stopping the old Core, even if it then
// failed. False with Ok means it was skipped and the old Core still runs; false with an error
// means the barrier could not be taken away after a failed install.
std::pair<bool, base::Status> Manager::restartCoreBehindBarrierLocked(const base::Context& ctx,
                                                                      std::string_view event,
                                                                      const coreapi::RuntimeState& running) {
  auto context = barrierContextForRuntime(ctx, running);
  if (!context) {
    base::Log("guardian_{}_skipped core_version={} guardian_version={} err={}", event, running.Version, coreVersion_,
              context.error().message());
    return {false, base::Ok()};
  }
  if (auto installed = installBarrier(ctx, *context); !installed) {
    base::Log("guardian_{}_skipped core_version={} guardian_version={} barrier_err={}", event, running.Version,
              coreVersion_, installed.error().message());
    // A failed install may have left part of the barrier behind, so it is removed before the old
    // Core is left to carry on.
    if (auto removed = removeBarrier(ctx); !removed) {
      needsAttention("on", "barrier_remove_failed");
      return {false, removed};
    }
    return {false, base::Ok()};
  }
  base::Log("guardian_{}_begin pid={} core_version={} guardian_version={}", event, current_.PID, running.Version,
            coreVersion_);
  publishBarrierActive(current_.PID, running.Version);

  if (auto stopped = runner_->Stop(ctx, current_); !stopped) {
    needsAttention("on", "core_stop_failed");
    return {true, base::Fail(base::Errorf("stop the running Core behind the barrier: {}", stopped.error()))};
  }
  // Forgotten right after the stop, so that a failure in the later steps does not leave a stopped
  // process recorded as the current Core.
  current_ = Process{};
  runtime_ = coreapi::RuntimeState{};

  if (auto reasserted = barrier_->ReassertBypass(ctx, *context); !reasserted) {
    needsAttention("on", "barrier_reassert_failed");
    return {true, base::Fail(base::Errorf("reassert bypass before the new Core: {}", reasserted.error()))};
  }
  // The new Core's device, once taken, replaces the stopped one's; a new Core that never got
  // that far leaves the barrier alone in its place.
  auto started = startCoreLockedWithBarrierRelease(ctx, false);
  if (!started) {
    dropCoreDevice("replacement_failed");
    return {true, base::Fail(started.error())};
  }
  if (auto released = releaseBarrierToCore(ctx); !released) {
    // From the stop onward each failure returns without calling removeBarrier here.
    needsAttention("on", "barrier_remove_failed");
    return {true, released};
  }
  if (auto published = setProtectedStatus(guardianapi::kPhaseCommitted, current_.PID, started->Version, "");
      !published) {
    return {true, failProtectedPublication(ctx, published.error(), *started)};
  }
  base::Log("guardian_{}_done pid={} core_version={}", event, current_.PID, started->Version);
  return {true, base::Ok()};
}

// True when an adopted Core runs other links than the configuration asks for. Without a
// configuration to compare with, the Core counts as current. Digests decide when the Core reports
// one; otherwise only the hosts are compared.
bool Manager::adoptedCoreRunsStaleLinks(const coreapi::RuntimeState& state) {
  if (!configuredTransport_) return false;
  auto configured = configuredTransport_();
  if (!configured) return false;
  if (!state.TransportDigest.empty()) {
    if (state.TransportDigest == configured->Digest) return false;
    // During a pending move a Core on the primary digest or on the previous transport is still
    // accepted. With digest-new configured and digest-p as primary, a Core on digest-p is stale
    // only if no move is pending.
    if (configured->PendingMove) {
      if (state.TransportDigest == configured->PrimaryDigest) return false;
      if (configured->PendingMove->OnPreviousTransport(configured->Digest, configured->PrimaryDigest, state)) {
        return false;
      }
    }
    base::Log("guardian_adopted_core_links_differ pid={} core_server={} config_server={}", state.PID,
              state.ServerHost, configured->Host);
    return true;
  }
  const std::string_view core_host = base::TrimSpace(state.ServerHost);
  // An unknown host on either side is no proof of a difference, so it does not make the Core
  // stale. " proxy.example " matches "Proxy.Example" after trimming and case folding.
  if (configured->Host.empty() || core_host.empty() || base::EqualFold(core_host, configured->Host)) return false;
  base::Log("guardian_adopted_core_server_differs pid={} core_server={} config_server={}", state.PID,
            state.ServerHost, configured->Host);
  return true;
}

base::Result<std::string> Manager::RestartCoreForSettings(const base::Context& ctx) {
  // Opened before the wait for the slot, so path recovery is fenced during the wait too. Being
  // declared first, it closes after the hold below has released the slot.
  PathRecoveryFence fence(*this, pathRecoveryTransition::kOther);
  if (auto acquired = acquireMutation(ctx); !acquired) {
    base::Log("guardian_settings_restart_deferred reason=busy err={}", acquired.error().message());
    // A busy slot is an answer, not an error: the caller learns that the settings are not applied
    // yet.
    return std::string("deferred");
  }
  MutationHold hold(*this);
  if (current_.PID == 0) return std::string("next_start");
  std::string protection = Status().ProtectionState;
  if (!recoveryBlocked_ && !updateAttentionBlocked_ && protection == "protected") {
    auto [restarted, result] = restartCoreBehindBarrierLocked(ctx, "settings_restart", runtime_);
    if (!result) return base::Fail(result.error());
    // A skipped replacement comes back as false with Ok, and so reads as "deferred" here.
    return std::string(restarted ? "now" : "deferred");
  }
  base::Log("guardian_settings_restart_deferred reason=not_protected protection={}", protection);
  return std::string("deferred");
}

}  // namespace trelm::guardian
