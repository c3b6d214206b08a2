// Stopping a Core left behind by an earlier Guardian: the shutdown request first, then
// SIGTERM, then SIGKILL, proving after each step whether the process is gone before the next
// signal, so that a PID another process took over is never signalled.
#include <signal.h>

#include <array>
#include <cerrno>

#include "base/clock.h"
#include "base/process.h"
#include "base/system_error.h"
#include "guardian/process/identity.h"
#include "guardian/process/runner.h"

namespace trelm::guardian {
namespace {

// One stage of a stop: the signal to send, if there is one, and the longest time to wait
// afterwards for the process to go.
struct StopStep {
  int signal;  // 0: none
  std::chrono::nanoseconds wait;
};

}  // namespace

// Gone means either that nothing runs under the PID or that a process with another identity holds
// it now. A failed inspection or comparison is an error and not "gone", because StopOrphanedCore
// clears the record on that answer.
base::Result<bool> ExecCoreRunner::orphanGone(const Process& process) {
  auto inspected = operations().Inspect(process.PID);
  if (!inspected) {
    if (base::Is(inspected.error(), ErrProcessNotRunning)) return true;
    return base::Fail(base::Errorf("inspect orphaned Core PID {}: {}", process.PID, inspected.error()));
  }
  auto same = SameProcessIdentity(process, *inspected);
  if (!same) {
    return base::Fail(base::Errorf("compare orphaned Core PID {} identity: {}", process.PID, same.error()));
  }
  return !*same;
}

// Polls orphanGone until it answers true or fails, or the duration runs out, which gives false.
// The check comes before the first wait, so a process that has already left is noticed without
// waiting for a tick.
base::Result<bool> ExecCoreRunner::waitOrphanGone(const base::Context& ctx, const Process& process,
                                                  std::chrono::nanoseconds duration) {
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, duration);
  base::Ticker ticker(wait_ctx.clock(), inspectInterval(kStopInspectInterval));
  for (;;) {
    auto gone = orphanGone(process);
    if (!gone || *gone) {
      cancel();
      return gone;
    }
    if (!ticker.Wait(wait_ctx)) break;
  }
  cancel();
  // The wait ends both on its own timeout and when the caller's context ends. Asking the outer
  // context tells them apart: cancellation becomes an error, so escalate stops there and does not
  // go on to the next signal.
  if (auto err = ctx.Err()) return base::Fail(*err);
  return false;
}

base::Status ExecCoreRunner::signalProcess(std::int64_t pid, int signal) {
  if (SignalProcess) return SignalProcess(pid, signal);
  if (::kill(static_cast<pid_t>(pid), signal) != 0) return base::Fail(base::ErrnoError(errno));
  return base::Ok();
}

// Runs the stages from first_step on: 0 begins with a wait without a signal, 1 with SIGTERM and 2
// with SIGKILL. The result is true once the process is gone and false if it outlasts the last
// wait.
base::Result<bool> ExecCoreRunner::escalate(const base::Context& ctx, const Process& process,
                                            std::string_view who, std::size_t first_step) {
  const std::array<StopStep, 3> steps = {StopStep{0, stopTimeout()}, StopStep{SIGTERM, stopTimeout()},
                                         StopStep{SIGKILL, kKillWait}};
  for (std::size_t i = first_step; i < steps.size(); ++i) {
    const StopStep& step = steps[i];
    if (step.signal != 0) {
      // Time has passed since the last poll, or no poll was made when starting at a later stage,
      // so the identity is checked again right before the signal.
      auto gone = orphanGone(process);
      if (!gone || *gone) return gone;
      // ESRCH means the process ended between the check and the signal. That is no failure; the
      // wait below confirms it.
      if (auto sent = signalProcess(process.PID, step.signal);
          !sent && !base::IsErrno(sent.error(), ESRCH)) {
        return base::Fail(base::Errorf("signal {} Core PID {} with {}: {}", who, process.PID,
                                       base::SignalName(step.signal), sent.error()));
      }
    }
    auto gone = waitOrphanGone(ctx, process, step.wait);
    if (!gone || *gone) return gone;
  }
  return false;
}

OrphanStop ExecCoreRunner::StopOrphanedCore(const base::Context& ctx) {
  auto existing = Existing(ctx);
  if (!existing) return {.stopped = false, .error = base::Fail(existing.error())};
  // No Core was found, so the default result is returned. Going on would be harmful, as kill
  // treats zero and negative PIDs as process groups.
  if (existing->PID <= 0) return {};
  // The answer to the shutdown request is dropped on purpose: whether the Core went is decided by
  // the inspections in escalate, whose first stage gives it stopTimeout() to leave by itself.
  const auto shutdown = ShutdownCore ? ShutdownCore : ExecCoreRunner::ShutdownFunc(DefaultShutdownCore);
  (void)shutdown(ctx, controlSocket(), existing->PID);
  auto gone = escalate(ctx, *existing, "orphaned", 0);
  if (!gone) return {.stopped = false, .error = base::Fail(gone.error())};
  if (!*gone) {
    return {.stopped = false,
            .error = base::Fail(base::Errorf("orphaned Core PID {} is still running after SIGKILL",
                                             existing->PID))};
  }
  if (auto cleared = removeRecordIfGeneration(existing->PID, existing->Generation); !cleared) {
    // The process is already gone at this point, so stopped stays true and the error concerns the
    // record alone.
    return {.stopped = true, .error = base::Fail(base::Errorf("clear stopped Core record: {}", cleared.error()))};
  }
  return {.stopped = true};
}

}  // namespace trelm::guardian
