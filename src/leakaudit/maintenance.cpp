/*
 * Runs a maintenance command while a separate capture process watches the network, then joins both
 * into one report. The capture's standard error drives the start: the command begins only after
 * the ready marker, and the baseline probe runs in between. A waiter thread collects the capture's
 * exit and publishes it through a shared, mutex-guarded state. Two contexts are kept apart: the
 * caller's governs the command, while an inner scope lasts as long as the capture and governs the
 * probes. At the end the capture is stopped, its JSON read, and the verdict adjusted to how much
 * of the command it covered.
 */
#include "leakaudit/maintenance.h"

#include <signal.h>

#include <condition_variable>
#include <thread>

#include "base/clock.h"
#include "base/duration.h"
#include "leakaudit/run.h"

namespace trelm::leakaudit {
namespace {

constexpr std::string_view kReadyMarker = "Capture ready on ";
// Both markers are this long: a tail of it finds either one split across two writes.
constexpr std::size_t kMarkerBytes = 17;
// How long a capture may take to end once its stop file exists.
constexpr auto kStopLimit = std::chrono::seconds(30);

// What the wrapper learns about the capture child, from its standard error and its exit.
struct childState {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool done = false;
  base::ProcessResult result;

  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    // Notified after the lock is released, so a woken thread does not run straight into a held
    // mutex.
    cv.notify_all();
  }
  bool isDone() {
    std::lock_guard lock(mu);
    return done;
  }
  // Until the child has exited, or the limit passed: whether it has.
  bool awaitDone(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
  void awaitDone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

enum class startSignal { ready, done, timedOut, interrupted };

startSignal awaitStart(childState& state, const base::Context& ctx, std::chrono::nanoseconds limit) {
  // The empty update only wakes the wait below. It takes the mutex, so a cancellation cannot slip
  // between the predicate check and the sleep. Declared before the lock, the registration is
  // destroyed after the mutex is free again.
  base::DoneRegistration wake = ctx.OnDone([&state] { state.update([] {}); });
  std::unique_lock lock(state.mu);
  const bool woke = state.cv.wait_for(lock, limit, [&] { return state.done || state.ready || ctx.Done(); });
  // Done outranks ready: a child that printed the marker and then exited captures nothing more.
  // Ready in turn outranks an interrupt that arrives with it.
  if (state.done) return startSignal::done;
  if (state.ready) return startSignal::ready;
  return woke ? startSignal::interrupted : startSignal::timedOut;
}

base::Error endedBefore(std::string_view what, const base::ProcessResult& result) {
  auto exit = result.Exit();
  // Even a clean exit is an error at this point, so it gets a cause of its own.
  base::Error cause = exit ? base::Error("capture closed") : exit.error();
  return base::Wrap(std::move(cause), what);
}

// The one way to end a capture child early: the stop file first, then SIGTERM to sudo, which
// relays it to the root child; only after the grace period SIGKILL, which reaches sudo alone.
void stopChild(base::Process& child, childState& state, const std::function<base::Status()>& finish,
               std::chrono::nanoseconds grace) {
  if (!state.isDone()) (void)finish();
  (void)child.Signal(SIGTERM);
  if (!state.awaitDone(grace)) (void)child.Kill();
  // Returns only after the waiter thread has stored the result, so callers may then read it and
  // join that thread.
  state.awaitDone();
}

struct commandRun {
  base::TimePoint started;
  base::TimePoint finished;
  int exit_code = -1;
  base::Status error;
};

// The command runs under ctx and the sampler under scope, so a capture that ends early stops the
// sampling but not the maintenance.
commandRun runCommand(const base::Context& ctx, const base::Context& scope, base::ProcessSpec spec,
                      const std::optional<maintenanceProbe>& probe, probeCounts& during) {
  base::Clock& clock = base::RealClock();
  commandRun run{.started = clock.Now(), .finished = {}, .exit_code = -1, .error = base::Ok()};
  auto started = base::Process::Start(ctx, std::move(spec));
  if (!started) {
    run.finished = clock.Now();
    run.error = base::Fail(started.error());
    return run;
  }
  auto [sampling, stop_sampling] = base::WithCancel(scope);
  std::thread sampler;
  // The thread writes during by reference; the join below must come before anyone reads it.
  if (probe) sampler = std::thread([&, sampling = sampling] { during = sampleMaintenanceProbe(sampling, *probe); });
  const base::ProcessResult result = (*started)->Wait();
  // Taken before the sampler is stopped, so its winding down does not lengthen the maintenance
  // window that the capture must cover.
  run.finished = clock.Now();
  stop_sampling();
  if (sampler.joinable()) sampler.join();
  // A command killed by a signal has no exit code of its own and is recorded as -1; the error
  // carries the details.
  run.exit_code = result.term_signal == 0 ? result.exit_code : -1;
  run.error = result.Exit();
  return run;
}

// Asks the capture to stop through its stop file, waits for it and reads its report; every
// failure on the way. A report is read only when nothing failed.
std::vector<base::Error> stopAndRead(base::Process& child, childState& state, const auditedRun& run,
                                     upgradeLeakAuditReport& report) {
  std::vector<base::Error> errors;
  if (auto finished = run.finish(); !finished) {
    errors.push_back(finished.error());
    stopChild(child, state, run.finish, run.term_grace);
  } else if (!state.awaitDone(kStopLimit)) {
    // The capture polls for its stop file ten times a second: one that does not end is stuck.
    stopChild(child, state, run.finish, run.term_grace);
  }
  state.awaitDone();
  // Running into the time limit adds no error by itself; the child's exit decides whether its
  // output is read as a report.
  if (auto exit = state.result.Exit(); !exit) errors.push_back(exit.error());
  if (!errors.empty()) return errors;
  auto decoded = ReportFromJson(state.result.output);
  if (!decoded) return {decoded.error()};
  report = std::move(*decoded);
  return errors;
}

}  // namespace

auditReadyOutput::auditReadyOutput(std::ostream& log, std::function<void()> on_ready,
                                   std::function<void()> on_stopping)
    : log_(log), on_ready_(std::move(on_ready)), on_stopping_(std::move(on_stopping)) {}

void auditReadyOutput::Write(std::string_view chunk) {
  tail_.append(chunk);
  if (tail_.find(kReadyMarker) != std::string::npos) std::call_once(ready_once_, on_ready_);
  // The 17 bytes kept below can hold a whole marker, so the next chunk finds it again. call_once
  // covers the ready callback, but on_stopping_ may run repeatedly and has to tolerate that.
  if (tail_.find(kCaptureStopping.substr(0, kMarkerBytes)) != std::string::npos) on_stopping_();
  // Trimmed only after both searches. If one chunk ends in "Capture re" and the next begins with
  // "ady on ", the joined tail still contains the marker.
  if (tail_.size() > kMarkerBytes) tail_.erase(0, tail_.size() - kMarkerBytes);
  log_ << chunk << std::flush;
}

std::vector<std::string> captureChildArgs(const std::string& executable, const std::string& operation,
                                          const std::string& iface, std::chrono::nanoseconds window,
                                          const std::string& stop_file,
                                          const std::vector<base::IPAddr>& targets) {
  // The leading -n is for sudo, which then fails instead of waiting for a password.
  std::vector<std::string> args = {"-n",          executable, "leak-audit", "--operation", operation,
                                   "--interface", iface,      "--duration", base::FormatDuration(window),
                                   "--json",      "--stop-file", stop_file};
  for (const base::IPAddr& target : targets) {
    args.push_back("--target");
    args.push_back(target.String());
  }
  return args;
}

void completeMaintenanceReport(upgradeLeakAuditReport& report, base::TimePoint started,
                               base::TimePoint finished, int exit_code, bool audit_failed,
                               const std::optional<auditProbeEvidence>& probe) {
  // The capture must enclose the whole command: a report from 09:59 to 10:06 covers maintenance
  // from 10:00 to 10:05, one that starts at 10:01 does not.
  const bool covered = !audit_failed && report.Complete && report.Started <= started && report.Finished >= finished;
  report.Maintenance = auditMaintenance{.Started = started, .Finished = finished, .ExitCode = exit_code,
                                        .FullyCovered = covered};
  // Stopping the capture after the command is the normal course, so an interruption at or after
  // the command's end is recorded as such.
  if (report.StopReason == "interrupted" && report.Finished >= finished) report.StopReason = "operation_finished";
  // Missing coverage weakens a finding of nothing, but not a direct target that was actually seen,
  // so that verdict stays.
  if (!covered && report.Verdict != "direct_target_observed") report.Verdict = "inconclusive";
  if (probe) {
    report.Probe = *probe;
    report.applyProbeVerdict();
  }
}

auditedOutcome runAuditedMaintenance(const base::Context& ctx, auditedRun run) {
  auditedOutcome out;
  // Independent of ctx, so cancelling the caller does not end it. It ends when the capture
  // announces that it is stopping or when its process exits, whichever comes first.
  auto [scope, end_scope] = base::WithCancel(base::Context::Background());
  auto state = std::make_shared<childState>();
  auto ready_output = std::make_shared<auditReadyOutput>(
      run.log, [state] { state->update([&] { state->ready = true; }); }, [end_scope = end_scope] { end_scope(); });
  run.child.stdout_to = base::Output::Capture();
  run.child.stderr_to = base::Output::Lines([ready_output](std::string_view line) {
    ready_output->Write(std::string(line) + "\n");
  });
  // Not under ctx: an interrupt must not SIGKILL sudo and leave its root child capturing.
  auto started = base::Process::Start(base::Context::Background(), std::move(run.child));
  if (!started) {
    end_scope();
    out.audit = base::Fail(started.error());
    return out;
  }
  base::Process& child = **started;
  std::thread waiter([&child, state, end_scope = end_scope] {
    base::ProcessResult result = child.Wait();
    // The scope ends before done is published, so whoever sees done also finds the scope ended.
    end_scope();
    state->update([&] {
      state->result = std::move(result);
      state->done = true;
    });
  });
  // Shared by the exits after the capture has started but before the command has. The join is
  // required: destroying a joinable thread terminates the program, and the thread still refers to
  // child.
  const auto finish_early = [&](base::Status audit) {
    stopChild(child, *state, run.finish, run.term_grace);
    waiter.join();
    end_scope();
    out.audit = std::move(audit);
    return out;
  };

  switch (awaitStart(*state, ctx, run.ready_limit)) {
    case startSignal::timedOut:
      return finish_early(base::Fail(base::Error("capture did not become ready; maintenance was not started")));
    case startSignal::interrupted:
      return finish_early(base::Fail(ctx.Err().value_or(base::Error("interrupted"))));
    case startSignal::done:
      // The result is read without the lock because awaitStart saw done under it, and the waiter
      // changes nothing after that.
      return finish_early(base::Fail(endedBefore("capture ended before maintenance began", state->result)));
    case startSignal::ready:
      break;
  }

  std::optional<auditProbeEvidence> evidence;
  if (run.probe) {
    evidence = auditProbeEvidence{.Before = (*run.probe)(scope), .During = {}, .After = ""};
    if (scope.Done()) {
      // The scope may have ended on the stopping marker while the process was still running, so
      // its exit is awaited before the result is read.
      state->awaitDone();
      return finish_early(base::Fail(endedBefore("capture ended during the baseline probe", state->result)));
    }
  }

  probeCounts during;
  const commandRun command = runCommand(ctx, scope, std::move(run.command), run.probe, during);
  out.maintenance = command.error;
  out.exit_code = command.exit_code;
  if (evidence) {
    evidence->During = during;
    // Runs while the capture is still active, before it is asked to stop below. If the capture has
    // already ended, After stays empty.
    if (!scope.Done()) evidence->After = (*run.probe)(scope);
  }

  std::vector<base::Error> audit_errors = stopAndRead(child, *state, run, out.report);
  waiter.join();
  end_scope();
  if (!audit_errors.empty()) out.audit = base::Fail(base::Join(std::move(audit_errors)));
  // When the audit failed, out.report still holds its defaults. Passing the failure on rules out
  // coverage, yet the maintenance times and exit code are recorded all the same.
  completeMaintenanceReport(out.report, command.started, command.finished, command.exit_code, !out.audit, evidence);
  return out;
}

}  // namespace trelm::leakaudit
