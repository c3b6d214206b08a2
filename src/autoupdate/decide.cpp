/*
 * Decides whether an automatic update may start and what to do with one that was interrupted.
 * Decide takes the earlier state and returns a verdict, a reason and the next state without
 * installing or saving anything; its waiting period and already-running check carry across calls
 * only if that next state is passed back in. Interrupted judges an in-flight update by its age,
 * process and resume count.
 */
#include "autoupdate/decide.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace trelm::autoupdate {
namespace {

using releaseParts = std::array<std::uint64_t, 3>;

std::optional<releaseParts> releaseOf(std::string_view v) {
  if (!v.starts_with('v')) return std::nullopt;
  const auto pieces = base::Split(v.substr(1), ".");
  if (pieces.size() != 3) return std::nullopt;
  releaseParts parts{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view digits = pieces[i];
    // A number of 18 digits fits in 64 bits, and refusing leading zeros leaves one spelling per
    // version.
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    // Trailing text, as in v1.2.3-rc1, stops the parse early and is refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  return parts;
}

bool olderThan(base::TimePoint now, const base::ZonedTime& then, std::chrono::nanoseconds span) {
  // A zero time counts as old enough, and so does an age of exactly the span.
  return base::IsZero(then.time) || now - then.time >= span;
}

}  // namespace

bool IsReleaseVersion(std::string_view v) { return releaseOf(v).has_value(); }

bool NewerRelease(std::string_view latest, std::string_view current) {
  const auto to = releaseOf(latest);
  const auto from = releaseOf(current);
  // Parts compare as numbers from the left, so v1.10.0 is newer than v1.9.0.
  return to && from && *to > *from;
}

Decision Decide(base::TimePoint now, bool enabled, const Check& check, const State& state) {
  Decision d{.install = false, .next = state, .reason = {}};
  State& next = d.next;
  // Recorded before the refusals, so the kSoak wait runs even while auto-update is off. A change
  // of version restarts it.
  if (!check.Latest.empty() && check.Latest != next.Latest) {
    next.Latest = check.Latest;
    next.LatestSeenAt = LocalTime(now);
  }
  const std::string& latest = check.Latest;
  auto refuse = [&d](std::string reason) {
    d.reason = std::move(reason);
    return d;
  };
  if (!enabled) return refuse("auto-update is off");
  if (!check.Verified) return refuse("the release could not be verified");
  if (!check.Available) return refuse("already up to date");
  if (!IsReleaseVersion(check.Current)) {
    return refuse(fmt::format("current build {} is not an official release; run trelm update manually", check.Current));
  }
  // A validly signed older release served again must never take the machine back.
  if (!NewerRelease(latest, check.Current)) return refuse("already up to date");
  if (next.InFlight) return refuse(fmt::format("an interrupted update to {} is being finished first", next.InFlight->To));
  if (next.FailedVersion == latest) {
    return refuse(fmt::format("{} failed to start here before; waiting for a newer release", latest));
  }
  if (!olderThan(now, next.LatestSeenAt, kSoak)) {
    return refuse(fmt::format("{} has been the latest for less than a day", latest));
  }
  // Once kInFlight has passed, a start with no later result stops blocking another try.
  if (next.LastResult == "started" && next.LastVersion == latest && !olderThan(now, next.LastAt, kInFlight)) {
    return refuse(fmt::format("an update to {} is already running", latest));
  }
  next.LastVersion = latest;
  next.LastResult = "started";
  next.LastAt = LocalTime(now);
  next.LastDetail.clear();
  d.install = true;
  d.reason = fmt::format("installing {}", latest);
  return d;
}

InterruptedAction Interrupted(base::TimePoint now, const State& state, const std::function<bool(int pid)>& alive) {
  if (!state.InFlight) return InterruptedAction::NothingInFlight;
  const InFlight& in = *state.InFlight;
  // An unknown start time gives the largest age, so such an update cannot pass as still running.
  const auto age = base::IsZero(in.At.time) ? std::chrono::nanoseconds::max() : now - in.At.time;
  if (in.PID == 0 && age < kResumeLaunchGrace) return InterruptedAction::StillRunning;
  // The age limit keeps a process number reused by another program from holding up recovery for
  // good.
  if (in.PID > 0 && age < kUpdaterBudget && alive(in.PID)) return InterruptedAction::StillRunning;
  return in.Resumes < kMaxResumes ? InterruptedAction::ResumeIt : InterruptedAction::GiveUp;
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 checks existence without sending anything; an error such as EPERM still means the
  // process is there. Zero and negative numbers are refused above because kill treats them as
  // process groups or broadcasts.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace trelm::autoupdate
