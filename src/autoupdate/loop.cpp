/*
 * Drives the automatic update: each pass of Run first deals with an attempt left in flight, then
 * sleeps, and once a check is due lets tick fetch the newest release, decide and start the
 * updater. The state file is shared with the updater process, so it is read and changed under
 * StateLock, and the lock is let go before an updater is started or ended. What is about to be
 * started is recorded first, so the new process finds the record. The process helpers read /proc
 * to tell this program's updater from another process under the same PID.
 */
#include "autoupdate/loop.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/system_error.h"

namespace trelm::autoupdate {
namespace {

// Linux adds this to the exe link once the running file was unlinked or replaced, which an update
// does; without removing it, the same path would compare as different.
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr auto kEndWait = 5s;
constexpr auto kEndPoll = 50ms;

// Returns an empty string when the link cannot be read, so callers must not take two empty results
// for a match.
std::string executableOf(const std::string& proc_link) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(proc_link, ec).string();
  if (ec) return "";
  if (target.ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
  return target;
}

std::vector<std::string> argumentsOf(int pid) {
  auto text = base::ReadFileLimited(fmt::format("/proc/{}/cmdline", pid), 64 * 1024);
  std::vector<std::string> args;
  if (!text) return args;
  std::string current;
  for (char c : *text) {
    // Each argument ends in a NUL. Pushing at every NUL keeps empty arguments too, so later ones
    // stay at their positions.
    if (c == '\0') {
      args.push_back(std::move(current));
      // A moved-from string has no promised content, so it is emptied before the next argument.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

// A zombie is gone for every purpose here: it holds nothing and runs nothing.
bool runningProcess(int pid) {
  if (!ProcessAlive(pid)) return false;
  auto stat = base::ReadFileLimited(fmt::format("/proc/{}/stat", pid), 4096);
  // The signal probe has already found a process, so an unreadable stat leaves that answer
  // standing.
  if (!stat) return true;
  // The name in parentheses may itself hold spaces and ")", so the last ")" is the one that ends
  // it. In "77 (a) b) Z 1" it is at index 8 and the state letter at index 10.
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds every, std::chrono::nanoseconds jitter) {
  // Also keeps a zero jitter from the distribution below, whose range would run from 0 to -1.
  if (jitter <= std::chrono::nanoseconds(0)) return every;
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // Up to one nanosecond short of the full jitter: 24 h with 1 h of jitter gives at least 23 h and
  // less than 25 h.
  std::uniform_int_distribution<std::int64_t> spread(-jitter.count(), jitter.count() - 1);
  return every + std::chrono::nanoseconds(spread(random));
}

std::string failureText(const base::Status& status) { return status ? "" : status.error().message(); }

}  // namespace

bool IsOwnUpdater(int pid) {
  if (pid <= 0) return false;
  const std::string self = executableOf("/proc/self/exe");
  const std::string other = executableOf(fmt::format("/proc/{}/exe", pid));
  // Without the test for empty, two unreadable links would count as the same program.
  if (self.empty() || other != self) return false;
  const auto args = argumentsOf(pid);
  // The program name in args[0] is not compared, and further arguments after the two are allowed.
  return args.size() >= 3 && args[1] == "update" && args[2] == "--auto-run";
}

base::Status EndStaleUpdater(const base::Context& ctx, int pid) {
  // A PID that is gone or belongs to another program leaves nothing to end, which counts as
  // success.
  if (!runningProcess(pid) || !IsOwnUpdater(pid)) return base::Ok();
  // ESRCH means the process ended between the look and the signal, which is the wanted result.
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
    return base::Fail(base::Errorf("ending the updater (PID {}): {}", pid, base::ErrnoError(errno)));
  }
  const auto deadline = ctx.clock().Now() + kEndWait;
  // The signal does not wait for the process to end. A killed child stays a zombie until its
  // parent collects it, and runningProcess counts that as gone. The end of the context also stops
  // the wait, as a failure.
  while (runningProcess(pid)) {
    if (ctx.clock().Now() >= deadline || !ctx.Wait(kEndPoll)) {
      return base::Fail(base::Errorf("the updater (PID {}) is still running after it was told to end", pid));
    }
  }
  return base::Ok();
}

void AutoUpdate::SetInterval(std::chrono::nanoseconds d) {
  // The first check also waits one interval, and without jitter the times are exact.
  first = d;
  every = d;
  jitter = std::chrono::nanoseconds(0);
}

void ApplyIntervalSetting(AutoUpdate& loop, const char* value) {
  if (value == nullptr) return;
  auto d = base::ParseDuration(value);
  // Zero is refused along with negatives, because Run reads a zero `every` as a request for the
  // defaults.
  if (d && *d > std::chrono::nanoseconds(0)) loop.SetInterval(*d);
}

namespace {

// The attempt given up: out of the state, the kept executable renamed beside itself so the
// next update does not take it for its own copy, and the outcome recorded.
void giveUp(const std::string& state_path, State& state, base::TimePoint now) {
  // A copy, because the reset on the next line destroys the attempt that is still needed below.
  const InFlight in = *state.InFlight;
  state.InFlight.reset();
  std::string copy = fmt::format("{}-{}", in.Rollback, in.From);
  std::error_code ec;
  std::filesystem::rename(in.Rollback, copy, ec);
  if (ec) {
    base::Log("guardian_auto_update_resume outcome=keep_copy_failed path={} err={}", in.Rollback,
              base::PathError("rename", in.Rollback, ec.value()).message());
    copy = fmt::format("{} (until the next update replaces it)", in.Rollback);
  }
  // FailedVersion stays untouched, so a later check may choose this version again.
  state.LastVersion = in.To;
  state.LastResult = "failed";
  state.LastAt = LocalTime(now);
  // Resumes counts only the restarts; the first run was interrupted as well, so 3 resumes are
  // reported as 4 times.
  state.LastDetail = fmt::format(
      "the update from {} to {} was interrupted {} times, so trelm stopped trying to finish it; the previous trelm "
      "is kept at {}",
      in.From, in.To, in.Resumes + 1, copy);
  if (auto saved = Save(state_path, state); !saved) {
    base::Log("guardian_auto_update_resume outcome=state_unwritable err={}", saved.error().message());
  }
  base::Log("guardian_auto_update_resume outcome=gave_up from={} to={} rollback={}", in.From, in.To, copy);
}

// What one look under the lock found and did.
struct look {
  // The default is kAnswerFalse, so an empty `look` means there is nothing to wait for.
  enum class next { kAnswerFalse, kAnswerTrue, kEndUpdater, kResume } what = next::kAnswerFalse;
  InFlight attempt;
};

}  // namespace

bool AutoUpdate::finishInterrupted(const base::Context& ctx) {
  const auto isAlive = alive ? alive : [](int pid) { return ProcessAlive(pid); };
  const auto end = endUpdater ? endUpdater : EndStaleUpdater;
  // One look holds the lock from load to save. `may_end` is true only for the first look, so one
  // call ends at most one updater.
  auto lookOnce = [&](bool may_end) -> look {
    auto lock = StateLock::Acquire(StatePath);
    // A failed lock is carried on as a failed load, so both end in the same log line and leave the
    // file alone.
    auto state = lock ? Load(StatePath) : base::Result<State>(base::Fail(lock.error()));
    if (!state) {
      base::Log("guardian_auto_update_resume outcome=state_unreadable err={}", state.error().message());
      return {};
    }
    const auto now = ctx.clock().Now();
    const InterruptedAction action = Interrupted(now, *state, isAlive);
    if (action == InterruptedAction::NothingInFlight) return {};
    if (action == InterruptedAction::StillRunning) return {.what = look::next::kAnswerTrue};
    InFlight in = *state->InFlight;
    // Past its budget yet alive: never a second updater beside the first.
    if (in.PID > 0 && isAlive(in.PID) && may_end) return {.what = look::next::kEndUpdater, .attempt = in};
    // This comes after the test for a live process, so even an attempt with no resumes left has
    // its updater ended before the kept executable is renamed.
    if (action == InterruptedAction::GiveUp) {
      giveUp(StatePath, *state, now);
      return {};
    }
    if (!Resume) return {};
    // The resume is counted before it is started, so a start that fails uses one up too. PID 0
    // with a fresh time opens the launch grace again, and looks in the next 2 min find it still
    // running.
    in.Resumes += 1;
    in.PID = 0;
    in.At = LocalTime(now);
    state->InFlight = in;
    if (auto saved = Save(StatePath, *state); !saved) {
      base::Log("guardian_auto_update_resume outcome=state_unwritable err={}", saved.error().message());
      // Without a saved count the updater is not started, since uncounted resumes would never
      // reach the limit. True brings the loop back soon.
      return {.what = look::next::kAnswerTrue};
    }
    return {.what = look::next::kResume, .attempt = in};
  };

  look seen = lookOnce(true);
  if (seen.what == look::next::kEndUpdater) {
    if (auto ended = end(ctx, seen.attempt.PID); !ended) {
      base::Log("guardian_auto_update_resume outcome=end_failed pid={} err={}", seen.attempt.PID,
                ended.error().message());
      return true;
    }
    // The lock was free while the updater was being ended and it may have finished its work, so
    // the state is read afresh.
    seen = lookOnce(false);
  }
  if (seen.what == look::next::kAnswerFalse) return false;
  if (seen.what != look::next::kResume) return true;
  const InFlight& in = seen.attempt;
  if (auto started = Resume(); !started) {
    base::Log("guardian_auto_update_resume outcome=start_failed from={} to={} attempt={} err={}", in.From, in.To,
              in.Resumes, started.error().message());
  } else {
    base::Log("guardian_auto_update_resume outcome=resumed from={} to={} attempt={}", in.From, in.To, in.Resumes);
  }
  return true;
}

void AutoUpdate::tick(const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kUpdateCheckTimeout);
  auto check = Check(bounded);
  cancel();
  if (!check) {
    base::Log("guardian_auto_update outcome=check_failed err={}", check.error().message());
    return;
  }
  Decision decision;
  {
    // The block ends the lock before Start, so the new updater can take it.
    auto lock = StateLock::Acquire(StatePath);
    if (!lock) {
      base::Log("guardian_auto_update outcome=state_unreadable err={}", lock.error().message());
      return;
    }
    auto state = Load(StatePath);
    if (!state) {
      base::Log("guardian_auto_update outcome=state_unreadable err={}", state.error().message());
      return;
    }
    // An absent Enabled counts as off. Decide is asked even then, because it also keeps the
    // first-seen time.
    decision = Decide(ctx.clock().Now(), Enabled && Enabled(), *check, *state);
    if (!(decision.next == *state)) {
      if (auto saved = Save(StatePath, decision.next); !saved) {
        base::Log("guardian_auto_update outcome=state_unwritable err={}", saved.error().message());
      }
    }
  }
  if (decision.install) {
    if (auto started = Start(); !started) {
      decision.reason = fmt::format("could not start the update: {}", failureText(started));
      // The updater may have written in the meantime: the failure goes onto what is there now.
      auto lock = StateLock::Acquire(StatePath);
      auto current = lock ? Load(StatePath) : base::Result<State>(base::Fail(lock.error()));
      // If the state cannot be read again, the decision's own record is the base. "failed"
      // replaces "started", so the one-hour hold does not apply to an updater that never ran.
      State next = current ? *current : decision.next;
      next.LastResult = "failed";
      next.LastDetail = decision.reason;
      if (auto saved = Save(StatePath, next); !saved) {
        base::Log("guardian_auto_update outcome=state_unwritable err={}", saved.error().message());
      }
    }
  }
  base::Log("guardian_auto_update current={} latest={} install={} why={}", check->Current, check->Latest,
            decision.install, base::Quote(decision.reason));
}

void AutoUpdate::Run(const base::Context& ctx) {
  std::chrono::nanoseconds first_wait = first, period = every, spread = jitter;
  // A zero `every` brings in all three defaults together, whatever `first` and `jitter` hold.
  if (period == std::chrono::nanoseconds(0)) {
    first_wait = kAutoUpdateFirst;
    period = kAutoUpdateEvery;
    spread = kAutoUpdateJitter;
  }
  base::Clock& clock = ctx.clock();
  // A point in time rather than a length, so short waits for an attempt in flight do not push the
  // check back.
  auto due = clock.Now() + first_wait;
  while (true) {
    auto wait = due - clock.Now();
    // With 15 min to go and an attempt in flight, the loop wakes after 60 s, looks again and
    // sleeps again until the check is due.
    if (finishInterrupted(ctx) && wait > kInFlightPoll) wait = kInFlightPoll;
    if (wait > std::chrono::nanoseconds(0)) {
      if (!ctx.Wait(wait)) return;
    } else if (ctx.Done()) {
      return;
    }
    // A shortened wait ends before the check is due, so only the look at the attempt is repeated.
    if (clock.Now() < due) continue;
    tick(ctx);
    // Counted from the end of the check, so a slow one moves the next and overdue checks do not
    // pile up.
    due = clock.Now() + jittered(period, spread);
  }
}

}  // namespace trelm::autoupdate
