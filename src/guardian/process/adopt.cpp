// Adopting the recorded Core, watching it, and stopping it: every step acts only on a process
// whose identity is proven.
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "guardian/process/identity.h"
#include "guardian/process/runner.h"

namespace trelm::guardian {

// The comparison is with the runner's own Executable(), not with the path that process carries.
base::Status ExecCoreRunner::Verify(const Process& process) {
  return VerifyInstalledProcess(process, Executable());
}

// Turns the stored record into a Core to adopt. An empty Process means there is none; an error
// means the question could not be settled, so a caller must not read it as "no Core". The record's
// state picks the path: launching is resolved before any inspection, spawned needs a live PID and
// then a claim, and any other state is settled by comparing identities.
base::Result<Process> ExecCoreRunner::Existing(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto valid = validate(); !valid) return base::Fail(valid.error());
  auto record = LoadProcessRecord(statePath());
  if (!record) {
    if (RecordNotFound(record.error())) return Process{};
    return base::Fail(record.error());
  }
  if (record->EffectiveState() == kRecordLaunching) {
    auto claimed = claimLaunchedCore(*record);
    if (!claimed) return base::Fail(claimed.error());
    if (*claimed) return **claimed;
    // With no Core to claim, the launch marker has to be resolved before its record goes. A
    // failure here returns early and leaves the record for the next call.
    if (auto resolved = resolveOrphanLaunchMarker(*record, "existing"); !resolved) {
      return base::Fail(resolved.error());
    }
    // Failing to remove the record is only logged, because the marker is already resolved and the
    // answer stays "no Core".
    if (auto cleared = removeStaleRecord(*record); !cleared) {
      base::Log("guardian_stale_launch_marker clear_failed={}", cleared.error());
    }
    return Process{};
  }
  auto inspected = operations().Inspect(record->pid);
  if (!inspected) {
    if (base::Is(inspected.error(), ErrProcessNotRunning)) {
      if (auto cleared = removeStaleRecord(*record); !cleared) {
        base::Log("guardian_stale_core_record pid={} state={} clear_failed={}", record->pid,
                  record->EffectiveState(), cleared.error());
      }
      return Process{};
    }
    return base::Fail(base::Errorf("inspect recorded Core PID {}: {}", record->pid, inspected.error()));
  }
  // The PID is alive here but was never verified. If it cannot be claimed the result is uncertain
  // ownership, since an empty Process would tell the caller that no Core is running.
  if (record->EffectiveState() == kRecordSpawned) {
    auto claimed = claimLaunchedCore(*record);
    if (!claimed) return base::Fail(claimed.error());
    if (*claimed) return **claimed;
    return base::Fail(OwnershipUncertain(
        {.PID = record->pid},
        base::Error("spawned Core record has a live process whose identity was never verified")));
  }
  // Built from the record, except for the UID: a Core is expected to run as root, so 0 is fixed
  // here.
  const Process expected{.PID = record->pid, .Executable = record->executable, .UID = 0,
                         .Generation = record->generation};
  auto same = SameProcessIdentity(expected, *inspected);
  if (!same) {
    return base::Fail(base::Errorf("compare recorded Core PID {} identity: {}", record->pid, same.error()));
  }
  // The freshly inspected process is returned, not the one rebuilt from the record.
  if (*same) return *inspected;
  base::Log("guardian_replaced_core_record pid={} recorded_executable={} running_executable={} "
            "recorded_generation={} running_generation={} running_uid={}",
            record->pid, record->executable, inspected->Executable, record->generation, inspected->Generation,
            inspected->UID);
  // Unlike the stale records above, a replaced record that cannot be cleared is an error: it still
  // names a PID that now belongs to another process.
  if (auto cleared = removeRecordIfGeneration(record->pid, record->generation); !cleared) {
    return base::Fail(
        OwnershipUncertain(expected, base::Errorf("clear replaced Core record: {}", cleared.error())));
  }
  return Process{};
}

namespace {

// Carries the sentinel besides the text, so base::Is recognises this end as ErrProcessNotRunning.
base::Error IdentityGone() {
  base::Error gone = base::Errorf("{}: recorded Core identity disappeared", base::Error(ErrProcessNotRunning));
  gone.WithSentinel(ErrProcessNotRunning);
  return gone;
}

// How an adopted Core's watch begins: a handle that wakes at its end, or the reason it has
// already ended (its PID free or taken by another process).
struct WatchStart {
  std::unique_ptr<ProcessHandle> handle;
  base::Status ended;
};

}  // namespace

// The handle is opened before the identity is compared, so the process it names is the one
// proven to be the Core; its end wakes the watch at once.
Process ExecCoreRunner::Watch(Process process) {
  // A process that already has an Exit queue comes back unchanged, so a second call starts no
  // second watcher.
  if (process.PID <= 0 || process.Exit) return process;
  OnceQueue exit;
  process.Exit = exit;
  WatchStart start;
  auto opened = operations().Open(process.PID);
  if (!opened) {
    start.ended = base::Fail(opened.error());
  } else if (auto inspected = operations().Inspect(process.PID); !inspected) {
    // An inspection that cannot answer leaves the handle to tell.
    if (base::Is(inspected.error(), ErrProcessNotRunning)) {
      // The PID was freed between opening and inspecting. No handle is kept, and the thread
      // reports the end without waiting.
      start.ended = base::Fail(inspected.error());
    } else {
      start.handle = std::move(*opened);
    }
  } else if (auto same = SameProcessIdentity(process, *inspected); same && !*same) {
    start.ended = base::Fail(IdentityGone());
  } else {
    // Reached when the identity matches, and also when the comparison itself failed: a failed
    // comparison does not prove that the Core is gone, so the handle decides.
    start.handle = std::move(*opened);
  }
  // The thread is detached, so it holds a shared reference to the runner, which must outlive the
  // wait for the cleanup below. An end found above is delivered from here too, which gives callers
  // one path for both cases.
  std::thread([self = shared_from_this(), watched = process, exit, start = std::move(start)]() mutable {
    base::Status ended = std::move(start.ended);
    if (start.handle) {
      start.handle->AwaitEnd();
      ended = base::Fail(NotRunning(fmt::format("PID {}", watched.PID)));
    }
    // The record is cleared before the end is delivered, so whoever wakes on Exit does not find
    // the dead Core's record unless clearing failed.
    if (auto cleared = self->removeRecordIfGeneration(watched.PID, watched.Generation); !cleared) {
      base::Log("guardian_stale_core_record_after_exit pid={} generation={} clear_failed={}", watched.PID,
                watched.Generation, cleared.error());
    }
    exit.Deliver(std::move(ended));
  }).detach();
  return process;
}

// Shared last step once a Core is known to be gone. A record that cannot be cleared turns the stop
// into an uncertain-ownership error, although the process itself has ended; what only words the
// message.
base::Status ExecCoreRunner::clearGoneRecord(const Process& process, std::string_view what) {
  if (auto cleared = removeRecordIfGeneration(process.PID, process.Generation); !cleared) {
    return base::Fail(
        OwnershipUncertain(process, base::Errorf("clear {} Core record: {}", what, cleared.error())));
  }
  return base::Ok();
}

// Asks the Core to shut down, then polls until its PID is free or belongs to another process. Both
// count as stopped and clear the record. A PID of zero or less has nothing to stop and succeeds.
base::Status ExecCoreRunner::Stop(const base::Context& ctx, const Process& process) {
  if (process.PID <= 0) return base::Ok();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto verified = Verify(process); !verified) {
    return base::Fail(
        base::Errorf("verify recorded Core PID {} before shutdown: {}", process.PID, verified.error()));
  }
  auto inspected = operations().Inspect(process.PID);
  if (!inspected) {
    if (base::Is(inspected.error(), ErrProcessNotRunning)) return clearGoneRecord(process, "exited");
    return base::Fail(base::Errorf("inspect Core PID {} before shutdown request: {}", process.PID,
                                   inspected.error()));
  }
  auto same = SameProcessIdentity(process, *inspected);
  if (!same) {
    return base::Fail(base::Errorf("compare Core PID {} identity before shutdown request: {}",
                                   process.PID, same.error()));
  }
  // If PID 700 was recorded for the Core but now runs something else, the Core has ended.
  // Returning here keeps the shutdown request and the signals away from the newcomer.
  if (!*same) return clearGoneRecord(process, "replaced");

  // The Core accepts the request only when the PID is its own. An adopted Core that does
  // not go on request, its identity proven above, is still stopped by signals; a Core this
  // process started is left to ForceStop, which holds its handle.
  const bool adopted = !Tracks(process);
  const auto shutdown = ShutdownCore ? ShutdownCore : ExecCoreRunner::ShutdownFunc(DefaultShutdownCore);
  if (auto requested = shutdown(ctx, controlSocket(), process.PID); !requested) {
    if (adopted) return escalateProvenCore(ctx, process);
    return base::Fail(base::Errorf("request cooperative shutdown for Core PID {}: {}", process.PID,
                                   requested.error()));
  }
  // The wait derives from ctx, so the earlier of the caller's deadline and stopTimeout() ends it.
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, stopTimeout());
  base::Ticker ticker(wait_ctx.clock(), inspectInterval(kStopInspectInterval));
  for (;;) {
    // Inspected before the first tick, so a Core that exits at once is noticed without waiting an
    // interval. The identity is compared on each round because the PID can be reused during the
    // wait.
    auto now = operations().Inspect(process.PID);
    if (!now) {
      if (base::Is(now.error(), ErrProcessNotRunning)) return clearGoneRecord(process, "exited");
      return base::Fail(base::Errorf("inspect Core PID {} after shutdown request: {}", process.PID,
                                     now.error()));
    }
    auto still = SameProcessIdentity(process, *now);
    if (!still) {
      return base::Fail(base::Errorf("compare Core PID {} identity after shutdown request: {}",
                                     process.PID, still.error()));
    }
    if (!*still) return clearGoneRecord(process, "replaced");
    if (!ticker.Wait(wait_ctx)) break;
  }
  // Read before cancel(), so the message names what ended the wait and not the cancellation made
  // here.
  const base::Error waited = wait_ctx.Err().value_or(base::Error(base::ErrDeadlineExceeded));
  cancel();
  // Tests the caller's ctx, not wait_ctx: signals follow only when the stop timeout alone ran out.
  // A caller that has given up gets the error instead.
  if (adopted && !ctx.Done()) return escalateProvenCore(ctx, process);
  return base::Fail(base::Errorf("wait for Core PID {}: {}", process.PID, waited));
}

base::Status ExecCoreRunner::escalateProvenCore(const base::Context& ctx, const Process& process) {
  // The request was answered with a failure or the wait for it already ran out: the
  // escalation begins with SIGTERM.
  auto gone = escalate(ctx, process, "adopted", 1);
  if (!gone) return base::Fail(gone.error());
  // Still running after the last signal is a failure, and the record stays because it still
  // describes a live Core.
  if (!*gone) {
    return base::Fail(base::Errorf("adopted Core PID {} is still running after SIGKILL", process.PID));
  }
  return clearGoneRecord(process, "exited");
}

// Kills only through the handle kept for a Core this process started. Without a handle it sends no
// signal: it succeeds if the PID is free or taken by another process, and otherwise fails.
base::Status ExecCoreRunner::ForceStop(const base::Context& ctx, const Process& process) {
  if (process.PID <= 0) return base::Ok();
  auto started = startedCoreHandle(process);
  if (!started) {
    auto inspected = operations().Inspect(process.PID);
    if (!inspected) {
      if (base::Is(inspected.error(), ErrProcessNotRunning)) return clearGoneRecord(process, "exited");
      return base::Fail(base::Errorf(
          "force-killing Core PID {}: this process has no handle for it, and the system cannot say "
          "whether it is still there: {}",
          process.PID, inspected.error()));
    }
    auto same = SameProcessIdentity(process, *inspected);
    if (!same) {
      return base::Fail(base::Errorf(
          "force-killing Core PID {}: this process has no handle for it, and what is running under "
          "that PID cannot be compared: {}",
          process.PID, same.error()));
    }
    // A bare PID could change owner between the inspection and a signal, so a matching identity is
    // reported as an error and not killed.
    if (*same) {
      return base::Fail(base::Errorf(
          "force-killing Core PID {}: this process has no handle for it, and the system says it is "
          "still there",
          process.PID));
    }
    return clearGoneRecord(process, "replaced");
  }
  // A failed signal is only logged, since the process may already have ended; the wait below
  // settles the result.
  if (auto killed = started->handle->Terminate(); !killed) {
    base::Log("guardian_core_force_stop_signal_failed pid={} err={}", process.PID, killed.error());
  }
  auto [budget, cancel] = base::WithTimeout(ctx, launchCleanupTimeout());
  // Receive gives nothing both on timeout and on a closed queue, so Closed() is asked as well: a
  // closed queue counts as an exit.
  const bool reaped = started->exited.Receive(budget).has_value() || started->exited.Closed();
  const bool caller_ended = ctx.Done();
  cancel();
  if (reaped) return base::Ok();
  // Tells a caller that gave up from a cleanup budget that ran out while the caller was still
  // waiting.
  const base::Error why = caller_ended ? ctx.Err().value_or(base::Error(base::ErrCanceled))
                                       : base::Error(base::ErrDeadlineExceeded);
  return base::Fail(base::Errorf("waiting for the force-killed Core PID {} to exit: {}", process.PID, why));
}

}  // namespace trelm::guardian
