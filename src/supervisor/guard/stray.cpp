/*
 * Turns a snapshot of sockets into at most two status warnings. StrayWarningsFrom filters the
 * records down to the outside connections, has the tracker split them by age, and builds each
 * warning from its half; the bypassing one also gets details per application. The tracker's
 * first-seen map is the only state kept between calls, so a connection's age is counted from the
 * first call that saw it, not from when it was opened. Classify has to run before FirstSeenOf is
 * asked about the same round. A warning with an empty Name means there is nothing to report.
 */
#include "supervisor/guard/stray.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "appattr/audit.h"
#include "base/strings.h"

namespace trelm::supervisor {
namespace {

// The set both sorts the names and drops repeats, so an application with several sockets or
// processes is named once.
std::vector<std::string> SortedAppNames(const std::vector<appattr::PCB>& sockets,
                                        const std::function<std::string(std::int32_t)>& name) {
  std::set<std::string> names;
  for (const auto& pcb : sockets) names.insert(StrayAppName(pcb.LastPID, name));
  return {names.begin(), names.end()};
}

// Per application: its record and whether every socket so far had the same known user.
struct AppTally {
  stats::BypassingApp app;
  bool same_user = true;
};

void CountUser(AppTally& tally, std::int32_t pid,
               const std::function<std::optional<std::int64_t>(std::int32_t)>& uid) {
  // Once users have differed or one was unknown, the result is final. The flag is needed because
  // an empty UID also means that no socket was counted yet: without it, users 501, 502, 501 would
  // end as 501 instead of none.
  if (!tally.same_user) return;
  auto user = uid ? uid(pid) : std::nullopt;
  if (user && (!tally.app.UID || *tally.app.UID == *user)) {
    tally.app.UID = user;
    return;
  }
  tally.same_user = false;
  tally.app.UID.reset();
}

}  // namespace

// Unmapping makes an IPv4 peer give the same key whether it is reported as plain or as IPv4-mapped
// IPv6; otherwise a change of form would restart its age. The local address is not part of the
// key.
StrayKey StrayKeyOf(const appattr::PCB& pcb) {
  return {pcb.LocalPort, pcb.RemotePort, pcb.RemoteAddr.Unmap(), pcb.LastPID};
}

StrayTracker::Split StrayTracker::Classify(base::Clock::TimePoint now,
                                           const std::vector<appattr::PCB>& outside) {
  Split split;
  std::set<StrayKey> live;
  for (const auto& pcb : outside) {
    auto key = StrayKeyOf(pcb);
    live.insert(key);
    // try_emplace leaves an existing time alone, so the age runs from the first sighting. A new
    // key gets now, hence age 0, and is settling; at exactly 300 s a connection is already
    // bypassing.
    auto [it, fresh] = first_seen_.try_emplace(key, now);
    (now - it->second < kStrayStubbornAfter ? split.settling : split.bypassing).push_back(pcb);
  }
  // Runs after the loop, when live holds the whole round. Dropping absent keys keeps the map from
  // growing and makes a connection that returns under the same key start again at age 0.
  std::erase_if(first_seen_, [&](const auto& entry) { return !live.contains(entry.first); });
  return split;
}

// Knows only the connections of the latest Classify; for others there is no time.
std::optional<base::Clock::TimePoint> StrayTracker::FirstSeenOf(const appattr::PCB& pcb) const {
  auto it = first_seen_.find(StrayKeyOf(pcb));
  if (it == first_seen_.end()) return std::nullopt;
  return it->second;
}

// A missing callback and an empty answer both lead to the PID text, so the result is never empty
// and can serve as a grouping key.
std::string StrayAppName(std::int32_t pid, const std::function<std::string(std::int32_t)>& name) {
  if (name) {
    if (auto text = name(pid); !text.empty()) return text;
  }
  return fmt::format("PID {}", pid);
}

// A count of zero gives a default warning, whose empty Name tells the caller to leave it out.
stats::Warning SettlingConnectionWarning(const std::string& device, std::size_t count) {
  if (count == 0) return {};
  stats::Warning warning;
  warning.Name = "connections_settling_outside_trelm";
  warning.Severity = "warn";
  warning.Detail = fmt::format(
      "{} connection(s) opened before protection was on are still leaving through {} with your "
      "real IP; they move into trelm as their apps reconnect (usually within minutes)",
      count, device);
  warning.Count = static_cast<std::int64_t>(count);
  return warning;
}

stats::Warning StrayConnectionWarning(const std::string& device,
                                      const std::vector<appattr::PCB>& bypassing,
                                      const std::function<std::string(std::int32_t)>& name) {
  if (bypassing.empty()) return {};
  auto names = SortedAppNames(bypassing, name);
  auto apps = base::JoinStrings(names, ", ");
  stats::Warning warning;
  warning.Name = "connections_bypassing_trelm";
  warning.Severity = "warn";
  // The verb follows the number of applications, the figure in parentheses the number of sockets:
  // two sockets of one application read "has" and 2. The 300 s limit prints as 5 minutes.
  warning.Detail = fmt::format(
      "{} still {} an older connection outside trelm ({}, opened before protection was on, "
      "leaving through {} with your real IP for over {} minutes)",
      apps, names.size() == 1 ? "has" : "have", bypassing.size(), device,
      std::chrono::duration_cast<std::chrono::minutes>(kStrayStubbornAfter).count());
  warning.Hint = "quit and reopen " + apps + " to move it in";
  // Moved only now, since the verb above still needed the size of names.
  warning.Apps = std::move(names);
  return warning;
}

// Groups by displayed name rather than by process, so two processes with the same name become one
// entry with their connections added up. The bundle, uid and first_seen callbacks may each be
// empty, which leaves their field unset.
std::vector<stats::BypassingApp> BypassingAppDetails(
    const std::vector<appattr::PCB>& bypassing,
    const std::function<std::string(std::int32_t)>& name,
    const std::function<std::string(std::int32_t)>& bundle,
    const std::function<std::optional<std::int64_t>(std::int32_t)>& uid,
    const std::function<std::optional<base::Clock::TimePoint>(const appattr::PCB&)>& first_seen) {
  std::map<std::string, AppTally> tallies;  // ordered by name, as the result is
  for (const auto& pcb : bypassing) {
    auto app_name = StrayAppName(pcb.LastPID, name);
    auto [it, fresh] = tallies.try_emplace(app_name);
    auto& tally = it->second;
    if (fresh) tally.app.Name = app_name;
    CountUser(tally, pcb.LastPID, uid);
    ++tally.app.Connections;
    // The first non-empty path wins; until then each further socket's process is asked.
    if (tally.app.Bundle.empty() && bundle) tally.app.Bundle = bundle(pcb.LastPID);
    if (auto seen = first_seen ? first_seen(pcb) : std::nullopt) {
      auto unix_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(seen->time_since_epoch()).count();
      // Zero stands for no time yet; after that only an earlier time replaces it. Sockets first
      // seen at seconds 40 and 10 give 10.
      if (tally.app.OutsideSince == 0 || tally.app.OutsideSince > unix_seconds) {
        tally.app.OutsideSince = unix_seconds;
      }
    }
  }
  std::vector<stats::BypassingApp> out;
  for (auto& [app_name, tally] : tallies) out.push_back(std::move(tally.app));
  return out;
}

std::vector<stats::Warning> StrayWarningsFrom(const StrayInputs& in,
                                              const std::vector<appattr::PCB>& records,
                                              base::Clock::TimePoint now) {
  auto prefixes = in.routed_around ? in.routed_around() : std::vector<base::IPPrefix>{};
  auto outside = appattr::StrayConnections(records, in.physical, in.skip, prefixes);
  StrayTracker::Split split;
  if (in.tracker) {
    split = in.tracker->Classify(now, outside);
  } else {
    // With no tracker there are no ages, so nothing can be called settling.
    split.bypassing = std::move(outside);
  }
  std::vector<stats::Warning> out;
  if (auto bypassing = StrayConnectionWarning(in.device, split.bypassing, in.name);
      !bypassing.Name.empty()) {
    std::function<std::optional<base::Clock::TimePoint>(const appattr::PCB&)> first_seen;
    // Captures in by reference, which is enough because the lookup is used only within this call.
    // The times it finds were stored by the Classify call above.
    if (in.tracker) first_seen = [&](const appattr::PCB& pcb) { return in.tracker->FirstSeenOf(pcb); };
    bypassing.AppDetails = BypassingAppDetails(split.bypassing, in.name, in.bundle, in.uid, first_seen);
    out.push_back(std::move(bypassing));
  }
  if (auto settling = SettlingConnectionWarning(in.device, split.settling.size());
      !settling.Name.empty()) {
    out.push_back(std::move(settling));
  }
  return out;
}

}  // namespace trelm::supervisor
