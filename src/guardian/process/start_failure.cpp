// Reading the Core's own reason for a failed start: a stale record is discarded before each
// start; after a failed health wait the record is awaited for a bounded time, accepted only
// when it belongs to the process just started and to the health window, and deleted.
#include <algorithm>

#include "base/duration.h"
#include "base/log.h"
#include "base/system_error.h"
#include "corestartfailure/corestartfailure.h"
#include "guardian/process/runner.h"

namespace trelm::guardian {
namespace {

// With a 200 ms poll, the 8 s allow 40 waits and so at most 41 reads.
constexpr std::chrono::seconds kCoreStartFailureGrace{8};
constexpr std::chrono::milliseconds kCoreStartFailurePoll{200};

std::string Waited(base::Clock& clock, base::TimePoint start) {
  return base::FormatDuration(base::Round(clock.Since(start), std::chrono::milliseconds(1)));
}

}  // namespace

// Only the time left is taken from operation; the new context descends from ctx. With 3 s left the
// budget is 3 s, with 20 s left it is the 8 s grace.
base::CancelableContext StartFailureReadContext(const base::Context& ctx, const base::Context& operation) {
  std::chrono::nanoseconds budget = kCoreStartFailureGrace;
  if (auto deadline = operation.Deadline()) {
    budget = std::min(budget, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  *deadline - operation.clock().Now()));
  }
  if (budget > std::chrono::nanoseconds::zero()) return base::WithTimeout(ctx, budget);
  // A spent operation yields a context that has already ended. StartFailureCode still makes one
  // read with it, because the wait comes after the read.
  return base::WithDeadline(ctx, ctx.clock().Now());
}

void ExecCoreRunner::discardStaleStartFailureRecord() {
  // A failure is logged and not passed on. StartFailureCode checks PID and time as well, so a
  // leftover record is not accepted merely for being there.
  if (auto discarded = corestartfailure::Discard(startFailurePath()); !discarded) {
    base::Log("guardian_core_start_failure_record_stale_remove_failed path={} err={}", startFailurePath(),
              discarded.error());
  }
}

std::optional<corestartfailure::Record> ExecCoreRunner::awaitStartFailureRecord(const base::Context& ctx,
                                                                                const std::string& path,
                                                                                const Process& process) {
  base::Clock& clock = ctx.clock();
  const auto start = clock.Now();
  const auto grace_deadline = start + kCoreStartFailureGrace;
  for (;;) {
    // The handle is tested before the read, so a record written just before the exit is found.
    const bool tracked = Tracks(process);
    if (afterLivenessProbe) afterLivenessProbe();
    auto record = corestartfailure::Read(path);
    if (record) return *record;
    // Only a missing file is worth waiting for; any other read error ends the wait at once.
    if (!base::IsErrno(record.error(), ENOENT)) {
      base::Log("guardian_core_start_failure_record_unreadable path={} err={}", path, record.error());
      return std::nullopt;
    }
    // Uses the answer from before the read. Probing afterwards could miss a record written between
    // the read and the child's exit.
    if (!tracked) {
      base::Log("guardian_core_start_failure_record_absent reason=handle_gone waited={}", Waited(clock, start));
      return std::nullopt;
    }
    // Checked after the read, so a record that appears during the last wait is still found.
    if (clock.Now() >= grace_deadline) {
      base::Log("guardian_core_start_failure_record_absent reason=grace_expired waited={} grace={}",
                Waited(clock, start), base::FormatDuration(kCoreStartFailureGrace));
      return std::nullopt;
    }
    if (!ctx.Wait(kCoreStartFailurePoll)) {
      base::Log("guardian_core_start_failure_record_absent reason=deadline waited={} err={}",
                Waited(clock, start), ctx.Err().value_or(base::Error(base::ErrCanceled)));
      return std::nullopt;
    }
  }
}

std::string ExecCoreRunner::StartFailureCode(const base::Context& ctx, const Process& process,
                                             base::TimePoint since) {
  const std::string path = startFailurePath();
  auto record = awaitStartFailureRecord(ctx, path, process);
  if (!record) return "";
  // Declared once a record has been read, so every return below deletes the file, including those
  // that reject the record. When no record was read, nothing is removed. The reference is valid
  // because path is declared earlier and so destroyed later.
  struct RemoveAfterReading {
    const std::string& path;
    ~RemoveAfterReading() {
      if (auto removed = corestartfailure::Remove(path); !removed) {
        base::Log("guardian_core_start_failure_record_remove_failed path={} err={}", path, removed.error());
      }
    }
  } remove{path};
  if (record->pid != process.PID) {
    base::Log("guardian_core_start_failure_record_ignored reason=pid_mismatch record_pid={} spawn_pid={}",
              record->pid, process.PID);
    return "";
  }
  const auto at = record->at.time;
  // Both ends of the window are included; a time ahead of the context's clock is rejected like one
  // before the start.
  if (at < since || at > ctx.clock().Now()) {
    base::Log("guardian_core_start_failure_record_ignored reason=outside_health_window at={} since={}",
              base::FormatRFC3339Nano(record->at), base::FormatRFC3339NanoLocal(since));
    return "";
  }
  if (corestartfailure::IsKnownCode(record->code)) return record->code;
  base::Log("guardian_core_start_failure_record_ignored reason=unknown_code");
  return "";
}

}  // namespace trelm::guardian
