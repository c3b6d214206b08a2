// The automatic switch: under the process's switch flag, the running Core is moved to the
// first candidate it takes. A candidate the Core did not take leaves it on the server it ran,
// which the configuration names again before the next candidate is tried.
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "guardian/servers/switch_restore.h"
#include "guardian/watch/tunnel_watch.h"
#include "setup/links.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace {

// Compares the links as well as the name, so a server edited under the same name counts as a
// different one.
bool SameEntry(const config::Server& a, const config::Server& b) {
  return a.name == b.name && a.link == b.link && a.udp == b.udp;
}

bool Listed(const std::vector<config::Server>& servers, const config::Server& wanted) {
  for (const config::Server& server : servers) {
    if (SameEntry(server, wanted)) return true;
  }
  return false;
}

std::string OpenedLink(const std::string& link) {
  return base::TrimSpace(link).empty() ? "" : setup::DecodeLink(link);
}

}  // namespace

// AutoSwitch calls this after its own hold on the edit lock has ended, as the lock is handed on
// here.
void TunnelWatch::RestoreAfterAutoSwitch(const std::string& failed, const std::string& from) {
  if (base::TrimSpace(from).empty()) return;
  auto restored = RestorePreviousServer(deps_.ConfigPath, edit_lock_, failed, from);
  if (!restored) {
    base::Log("guardian_auto_switch_restore_failed name={} err={}", base::Quote(from), restored.error().message());
  }
}

// The result tells Tick whether the attempt counts: true starts the 10 minute cooldown, false
// leaves the next diagnosis free to try.
bool TunnelWatch::AutoSwitch(const base::Context& ctx, const config::Server& from,
                             const std::vector<config::Server>& candidates, const std::string& cause,
                             base::TimePoint now) {
  auto flag = deps_.SwitchFlag->TryTake();
  if (!flag.held()) {
    base::Log("guardian_auto_switch_skipped reason=busy");
    return false;
  }
  // The diagnosis may have taken seconds, so the configuration is read again under the flag; a
  // server chosen or edited meanwhile is not overridden.
  const WatchedServers fresh = ReadWatchedServers(deps_.ConfigPath);
  if (!SameEntry(fresh.current, from)) {
    base::Log("guardian_auto_switch_skipped reason=server_changed from={} now={}", base::Quote(from.name),
              base::Quote(fresh.current.name));
    return false;
  }
  // Only a clear healthy answer stops the attempt; a failed read goes on to the switch.
  if (auto healthy = CheckHealth(ctx); healthy && *healthy) return false;
  bool counted = false;
  const std::size_t tries = std::min(candidates.size(), kMaxAutoSwitchCandidates);
  for (std::size_t i = 0; i < tries; ++i) {
    const config::Server& candidate = candidates[i];
    // A candidate removed or edited since the diagnosis is passed over but still uses up one of
    // the three tries.
    if (!Listed(fresh.servers, candidate)) continue;
    if (ctx.Err() || !DesiredOn()) {
      base::Log("guardian_auto_switch_stopped reason=protection_off_or_shutdown");
      return counted;
    }
    base::Log("guardian_auto_switch_requested from={} to={} cause={}", base::Quote(from.name),
              base::Quote(candidate.name), cause);
    {
      // Held for the write alone, so other editors of the configuration need not wait while the
      // Core switches.
      auto edit = edit_lock_.Hold();
      if (auto set = setup::SetCurrentServer(deps_.ConfigPath, candidate.name); !set) {
        base::Log("guardian_auto_switch_write_failed name={} err={}", base::Quote(candidate.name),
                  set.error().message());
        return true;
      }
    }
    auto switched = deps_.Switch ? deps_.Switch(candidate.name, OpenedLink(candidate.link), OpenedLink(candidate.udp))
                                 : base::Status(base::Fail(base::Error("switch unavailable")));
    if (switched) {
      base::Log("guardian_auto_switch_applied from={} to={}", base::Quote(from.name), base::Quote(candidate.name));
      // The status reads this event under the same lock through Attach and LastAutoSwitch.
      std::lock_guard lock(mu_);
      last_ = guardianapi::AutoSwitchEvent{
          .At = base::FormatRFC3339UTC(now), .From = from.name, .To = candidate.name, .Cause = cause};
      return true;
    }
    base::Log("guardian_auto_switch_failed to={} outcome={} err={}", base::Quote(candidate.name),
              SwitchOutcomeCode(switched.error()), switched.error().message());
    // When the Core may no longer be on the old server, the configuration keeps naming the
    // candidate and no other is tried.
    if (!SwitchLeftPreviousServer(switched.error())) return true;
    // Must come before the next round, which may stop early and would otherwise leave the failed
    // candidate as current.
    RestoreAfterAutoSwitch(candidate.name, from.name);
    counted = true;
  }
  return counted;
}

}  // namespace trelm::guardian
