/*
 * Carries one self-update from looking up the release to a recorded outcome, so that the host ends
 * on a version that runs. autoUpdateRun keeps a copy and records the attempt, swaps the executable
 * and hands over to finishAutoUpdate, which restarts the Guardian and puts the old bytes back if
 * the new version does not settle. autoUpdateResume picks up an attempt that was cut off and
 * chooses its way by the version it is running as itself. The state file links the two: its
 * InFlight entry exists from just before the swap until recordAutoUpdate closes the attempt.
 */
#include "cli/release/auto_update_run.h"

#include <cerrno>

#include <fmt/format.h>

#include "autoupdate/state.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "cli/release/release_version.h"

namespace trelm::cli {
namespace {

// Dereferences without a check, so deps.out must be set even though the struct defaults it to
// null.
std::ostream& outOf(const autoRunDeps& deps) { return *deps.out; }

std::string oneLineOf(const base::Error& err) { return oneLine(err); }

// One read-change-write of the state under its lock. A state that cannot be read is taken as
// empty only where the caller says so.
base::Status changeState(const autoRunDeps& deps, const std::function<void(autoupdate::State&)>& change,
                         bool empty_when_unreadable, std::ostream* warn_unreadable) {
  // Held until return, so no other holder of the lock can write between the load and the save. The
  // change callback runs under it and should stay short.
  auto lock = autoupdate::StateLock::Acquire(deps.statePath);
  if (!lock) return base::Fail(lock.error());
  auto state = autoupdate::Load(deps.statePath);
  if (!state) {
    // Recording a result may start over from an empty state, since losing the result would be
    // worse. Recording a new attempt may not: it could wipe out another attempt it failed to read.
    if (!empty_when_unreadable) return base::Fail(state.error());
    if (warn_unreadable) *warn_unreadable << fmt::format("! could not read the auto-update state ({})\n", state.error().message());
    state = autoupdate::State{};
  }
  change(*state);
  return autoupdate::Save(deps.statePath, *state);
}

// Closes an attempt: writes the result, clears InFlight and removes the copy unless keep_copy is
// set. It returns nothing, and trouble in here is only printed, so the caller's own success or
// error stands.
void recordAutoUpdate(const base::Context& ctx, const autoRunDeps& deps, const std::string& version,
                      const std::string& result, const std::string& detail, bool keep_copy) {
  const auto now = ctx.clock().Now();
  auto saved = changeState(
      deps,
      [&](autoupdate::State& s) {
        s.LastVersion = version;
        s.LastResult = result;
        s.LastAt = autoupdate::LocalTime(now);
        s.LastDetail = detail;
        // Set for a rollback alone and left as it was for other results. A "failed" update thus
        // does not mark its version as bad.
        if (result == "rolled_back") s.FailedVersion = version;
        s.InFlight.reset();
      },
      true, deps.out);
  if (!saved) outOf(deps) << fmt::format("! could not record the result ({})\n", saved.error().message());
  if (keep_copy) return;
  // A missing copy is no trouble: when the release lookup fails, for example, none was ever
  // written.
  if (auto removed = deps.remove(deps.rollbackPath); !removed && !base::IsErrno(removed.error(), ENOENT)) {
    outOf(deps) << fmt::format("! could not remove {} ({})\n", deps.rollbackPath, removed.error().message());
  }
}

// The report's last line without one leading "!", trimmed.
std::string reasonOf(const restartReport& report) {
  std::string_view last = report.lines.empty() ? std::string_view() : std::string_view(report.lines.back());
  last = base::TrimSpace(last);
  // Trimmed on both sides of the removal, so "  ! no answer" becomes "no answer". A report without
  // lines gives an empty reason.
  if (last.starts_with('!')) last.remove_prefix(1);
  return std::string(base::TrimSpace(last));
}

// Prints the whole report but leaves the verdict to the caller, who decides what a restart that
// did not settle means.
restartReport restartAndPrint(const base::Context& ctx, const autoRunDeps& deps, const guardianRestart& restart,
                              const std::string& version) {
  restartReport report = restartGuardianAfterUpdateVerdict(ctx, restart, version);
  for (const auto& line : report.lines) outOf(deps) << line << "\n";
  return report;
}

// The restart, skipped when the Guardian already reports `version`.
guardianRestart skippingWhenOn(const guardianRestart& restart, const std::string& version) {
  guardianRestart skipping = restart;
  // Captures copies, because the function is called after this one has returned. Only the restart
  // step is replaced; the status call and the wait stay those of the original.
  skipping.restart = [restart, version](const base::Context& ctx) -> base::Status {
    // A status that cannot be had counts as "not on it", so the real restart follows.
    if (auto status = restart.status(ctx); status && status->GuardianVersion == version) return base::Ok();
    return restart.restart(ctx);
  };
  return skipping;
}

// Expects `to` at deps.executable already, with old_bytes holding the whole executable of `from`.
// bring_up serves the new version only; a rollback uses deps.restart.
base::Status finishAutoUpdate(const base::Context& ctx, const std::string& from, const std::string& to,
                              const std::string& old_bytes, const autoRunDeps& deps, const guardianRestart& bring_up) {
  // Without the Guardian form there is no restart to judge the new version by, so it counts as
  // installed at once and its copy goes. A migration that fails is printed and changes nothing
  // about that.
  if (!deps.guardianForm()) {
    if (deps.migrate) {
      if (auto migrated = deps.migrate(ctx, deps.executable, to); !migrated) {
        outOf(deps) << fmt::format("! {}\n", migrated.error().message());
      }
    }
    recordAutoUpdate(ctx, deps, to, "installed", "", false);
    return base::Ok();
  }
  const restartReport first = restartAndPrint(ctx, deps, bring_up, to);
  if (first.verdict == restartVerdict::kSettled) {
    recordAutoUpdate(ctx, deps, to, "installed", "", false);
    return base::Ok();
  }
  const std::string reason = reasonOf(first);
  outOf(deps) << fmt::format("Putting {} back: {} did not come back up.\n", from, to);
  // Written from memory, not from the copy on disk. If this fails the copy is the last old
  // executable left, so it is kept and its path goes into the record.
  if (auto put_back = deps.replace(deps.executable, old_bytes); !put_back) {
    recordAutoUpdate(ctx, deps, to, "failed",
                     fmt::format("the new version did not come up and the old one could not be put back (a copy is "
                                 "kept at {}): {}",
                                 deps.rollbackPath, oneLineOf(put_back.error())),
                     true);
    return base::Fail(base::Errorf("could not put {} back: {}", from, put_back.error()));
  }
  // Always the plain restart: bring_up may skip the restart when the Guardian reports `to`, which
  // is just the version being taken away here.
  const restartReport back = restartAndPrint(ctx, deps, deps.restart, from);
  if (back.verdict != restartVerdict::kSettled) {
    // The copy can go, since the same bytes are back at the executable's path. The reason given is
    // that of the new version's failure.
    recordAutoUpdate(ctx, deps, to, "failed", fmt::format("neither {} nor {} came back up: {}", to, from, reason), false);
    return base::Fail(
        base::Errorf("{} did not come up, and {} did not come back up either: {}", to, from, reason));
  }
  // Reached only once the old version has settled. A dead tunnel says nothing against the new
  // version, so the result is "failed" rather than "rolled_back" and FailedVersion is not set.
  if (first.verdict == restartVerdict::kTunnelTrouble) {
    recordAutoUpdate(ctx, deps, to, "failed",
                     fmt::format("the tunnel was down while {} started, so it was put back and will be tried again "
                                 "later: {}",
                                 to, reason),
                     false);
    return base::Fail(base::Errorf(
        "{} started while the tunnel was down; {} was put back and the update will be tried again later", to, from));
  }
  recordAutoUpdate(ctx, deps, to, "rolled_back", reason, false);
  return base::Fail(base::Errorf("{} did not come up and was rolled back to {}: {}", to, from, reason));
}

// Steps 6 to 8: nothing is swapped before the copy is on disk and the attempt is recorded.
base::Result<std::string> keepCopyAndRecord(const base::Context& ctx, const autoRunDeps& deps, const std::string& to) {
  auto old_bytes = deps.readFile(deps.executable);
  if (!old_bytes) {
    recordAutoUpdate(ctx, deps, to, "failed",
                     "could not keep a copy of the current trelm: " + oneLineOf(old_bytes.error()), false);
    return base::Fail(old_bytes.error());
  }
  if (auto kept = deps.replace(deps.rollbackPath, *old_bytes); !kept) {
    recordAutoUpdate(ctx, deps, to, "failed",
                     "could not keep a copy of the current trelm on disk: " + oneLineOf(kept.error()), false);
    return base::Fail(kept.error());
  }
  const auto now = ctx.clock().Now();
  // Passes false, so a state that cannot be read ends the update here, while the old executable is
  // still in place.
  auto recorded = changeState(
      deps,
      [&](autoupdate::State& s) {
        s.InFlight = autoupdate::InFlight{.From = deps.current,
                                          .To = to,
                                          .Rollback = deps.rollbackPath,
                                          .PID = deps.pid,
                                          .At = autoupdate::LocalTime(now),
                                          .Resumes = 0};
      },
      false, nullptr);
  // The state has just proved unusable, so no result is recorded. The copy is removed because no
  // attempt refers to it.
  if (!recorded) {
    (void)deps.remove(deps.rollbackPath);
    return base::Fail(base::Errorf("could not record the update before swapping the binary: {}", recorded.error()));
  }
  return std::move(*old_bytes);
}

// The lock covers the read alone. What comes back is a snapshot, and later changes must go through
// changeState, which reads afresh.
base::Result<autoupdate::State> loadLocked(const autoRunDeps& deps) {
  auto lock = autoupdate::StateLock::Acquire(deps.statePath);
  if (!lock) return base::Fail(lock.error());
  return autoupdate::Load(deps.statePath);
}

}  // namespace

base::Status autoUpdateRun(const base::Context& ctx, const autoRunDeps& deps) {
  auto state = loadLocked(deps);
  if (!state) return base::Fail(state.error());
  // Leaves the state and the copy untouched, as both belong to the attempt still open. That is not
  // an error for this run.
  if (state->InFlight) {
    outOf(deps) << fmt::format("An update to {} is still being finished; not starting another.\n", state->InFlight->To);
    return base::Ok();
  }
  auto latest = deps.latest(ctx);
  if (!latest) {
    // The version is empty because none was learned.
    recordAutoUpdate(ctx, deps, "", "failed", oneLineOf(latest.error()), false);
    return base::Fail(latest.error());
  }
  const std::string& to = latest->version;
  if (releaseDowngrade(to, deps.current)) {
    outOf(deps) << fmt::format("The latest release {} is older than this trelm {}; trelm does not downgrade itself.\n",
                               to, deps.current);
    return base::Ok();
  }
  // Being on the same version ends the run, except for a development build, which takes the
  // release anyway. A release without an executable has nothing to install.
  if (to.empty() || (to == deps.current && !developmentBuild(deps.current)) || !latest->binary) {
    outOf(deps) << fmt::format("Already on {}, nothing to do.\n", deps.current);
    return base::Ok();
  }
  if (deps.ensureRollbackCheck) {
    if (auto check = deps.ensureRollbackCheck(); !check) {
      outOf(deps) << fmt::format("! could not put the pre-start rollback check in place ({}); updating anyway\n",
                                 check.error().message());
    }
  }
  auto old_bytes = keepCopyAndRecord(ctx, deps, to);
  if (!old_bytes) return base::Fail(old_bytes.error());
  // If the swap fails, the old executable is taken to be still in place, so the attempt is closed
  // and its copy removed without a restart.
  if (auto swapped = deps.replace(deps.executable, *latest->binary); !swapped) {
    recordAutoUpdate(ctx, deps, to, "failed", "could not replace the binary: " + oneLineOf(swapped.error()), false);
    return base::Fail(swapped.error());
  }
  outOf(deps) << fmt::format("✅ Updated {} → {} ({})\n", deps.current, to, deps.executable);
  return finishAutoUpdate(ctx, deps.current, to, *old_bytes, deps, deps.restart);
}

base::Status autoUpdateResume(const base::Context& ctx, const autoRunDeps& deps) {
  auto state = loadLocked(deps);
  if (!state) return base::Fail(state.error());
  if (!state->InFlight) {
    outOf(deps) << "No interrupted update to finish.\n";
    return base::Ok();
  }
  const autoupdate::InFlight in = *state->InFlight;
  // The lock was free since the load above, so the attempt is looked up again before its PID is
  // changed. Failing to record it is only printed, and the resume goes on.
  auto recorded = changeState(
      deps, [&](autoupdate::State& s) { if (s.InFlight) s.InFlight->PID = deps.pid; }, false, nullptr);
  if (!recorded) outOf(deps) << fmt::format("! could not record this process ({})\n", recorded.error().message());
  outOf(deps) << fmt::format("Finishing the interrupted update {} → {} (attempt {}; this trelm is {}).\n", in.From, in.To,
                             in.Resumes, deps.current);
  autoRunDeps resumed = deps;
  // The copy is where the interrupted run put it, which need not be this process's default path.
  // recordAutoUpdate then removes that very file.
  resumed.rollbackPath = in.Rollback;
  if (deps.current == in.To) {
    auto copy = deps.readFile(in.Rollback);
    // Putting back an empty copy would leave an executable of zero bytes, so it is refused before
    // any restart is tried.
    if (copy && copy->empty()) copy = base::Fail(base::Error("the copy is empty"));
    if (!copy) {
      recordAutoUpdate(ctx, resumed, in.To, "failed",
                       fmt::format("the update was interrupted and the copy of {} at {} could not be used: {}", in.From,
                                   in.Rollback, oneLineOf(copy.error())),
                       true);
      return base::Fail(copy.error());
    }
    // The swap was done. The restart may have been done too, and then it is not repeated: a
    // Guardian already on in.To is only judged.
    return finishAutoUpdate(ctx, in.From, in.To, *copy, resumed, skippingWhenOn(deps.restart, in.To));
  }
  // The old version is on disk, so no file needs to be put back. The Guardian only has to be up on
  // it, and it is restarted only if it reports something else.
  if (deps.current == in.From) {
    const restartReport report = restartAndPrint(ctx, resumed, skippingWhenOn(deps.restart, in.From), in.From);
    if (report.verdict != restartVerdict::kSettled) {
      const std::string detail = fmt::format(
          "the update to {} was interrupted before it finished, and {} did not come back up either", in.To, in.From);
      recordAutoUpdate(ctx, resumed, in.To, "failed", detail, false);
      return base::Fail(base::Error(detail));
    }
    recordAutoUpdate(ctx, resumed, in.To, "failed",
                     fmt::format("the update to {} was interrupted before it finished; {} stayed and it will be tried "
                                 "again later",
                                 in.To, in.From),
                     false);
    // The update is recorded as failed, yet the resume did its work, so it returns success.
    return base::Ok();
  }
  // Something else replaced the executable in the meantime. Neither a restart nor a rollback is
  // tried, and the copy stays for whoever sorts it out.
  recordAutoUpdate(ctx, resumed, in.To, "failed",
                   fmt::format("the update to {} was interrupted, and the trelm on disk is now {} (neither {} nor {}), "
                               "so it was left alone; a copy of {} is kept at {}",
                               in.To, deps.current, in.From, in.To, in.From, in.Rollback),
                   true);
  return base::Ok();
}

}  // namespace trelm::cli
