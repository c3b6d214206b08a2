/*
 * Moves the running Core to a server's changed links, undoes the configuration change when the
 * move fails, and takes this device out of its fleet. The switch path compares the links read
 * before and after a change, calls the Core through deps, and on failure looks up the entry to
 * restore. Leaving takes the fleet member lock twice and lets go of it while the status is erased.
 * A failure to restore or to erase is logged and does not change the answer.
 */
#include "guardian/fleet/member_switch.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/quote.h"
#include "fleet/keys.h"
#include "fleetfile/fleetfile.h"
#include "guardian/servers/live_core.h"
#include "setup/links.h"
#include "setup/servers.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

constexpr auto fleetLeaveEraseTimeout = 10s;

// The name is left out on purpose of the comparison: a renamed server with the same links counts
// as unchanged.
bool SameLinks(const currentPair& a, const currentPair& b) { return a.link == b.link && a.udp == b.udp; }

// A file that is already gone is fine.
base::Status RemoveIfPresent(const std::string& path) {
  std::error_code failed;
  std::filesystem::remove(path, failed);
  if (failed) return base::Fail(base::Errorf("remove {}: {}", path, failed.message()));
  return base::Ok();
}

std::string OutboxDir(const std::string& config_path) {
  return (std::filesystem::path(fleetfile::Dir(config_path)) / "outbox").string();
}

}  // namespace

std::string memberSwitchIfNeeded(const std::string& config_path, const currentPair& before, bool core_reloaded,
                                 const fleetMemberDeps& deps) {
  const currentPair after = readCurrentPair(config_path);
  if (!before.ok || !after.ok || !core_reloaded || !deps.switchTo) return "";
  if (SameLinks(before, after)) return "";
  return memberSwitchTo(config_path, before, after, deps);
}

std::string memberSwitchTo(const std::string& config_path, const currentPair& before, const currentPair& after,
                           const fleetMemberDeps& deps) {
  auto switched = deps.switchTo(after.name, after.link, after.udp);
  if (switched) {
    base::Log("guardian_fleet_member_switch_applied name={}", base::Quote(after.name));
    return "";
  }
  const std::string outcome = SwitchOutcomeCode(switched.error());
  base::Log("guardian_fleet_member_switch_failed name={} outcome={} err={}", base::Quote(after.name), outcome,
            switched.error().message());
  // Without a good earlier reading there are no old links to restore, and with equal links the
  // file already holds them.
  if (!before.ok || SameLinks(before, after)) return outcome;
  if (auto target = revertTarget(config_path, before, after)) {
    if (auto reverted = setup::ReplaceServerLink(config_path, *target, before.link, before.udp); !reverted) {
      base::Log("guardian_fleet_member_switch_revert_failed name={} err={}", base::Quote(*target),
                reverted.error().message());
    }
  } else {
    base::Log("guardian_fleet_member_switch_revert_skipped reason=no_target");
  }
  return outcome;
}

std::optional<std::string> revertTarget(const std::string& config_path, const currentPair& before,
                                        const currentPair& after) {
  auto listed = setup::ListServers(config_path);
  if (!listed) return std::nullopt;
  const std::string key = setup::ServerMatchKey(before.link);
  if (!key.empty()) {
    for (const config::Server& entry : listed->servers) {
      // The key finds the server even under another name. The whole link must also equal the new
      // one, so an entry that has meanwhile taken a third link is left alone.
      if (setup::ServerMatchKey(entry.link) == key && setup::DecodeLink(entry.link) == after.link) return entry.name;
    }
  }
  // Also reached when the old link has a key but no entry matched it.
  for (const config::Server& entry : listed->servers) {
    if (setup::SameServerName(entry.name, after.name) && setup::DecodeLink(entry.link) == after.link) {
      return entry.name;
    }
  }
  return std::nullopt;
}

void eraseLeavingStatus(const fleetMemberDeps& deps, const memberState& state) {
  // The blob's id is built from the key and the device, so a record without a device, or with a
  // key of another length, gives no id to erase.
  if (!deps.eraseStatus || state.device.empty() || state.key.size() != fleet::kMemberKeySize) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), fleetLeaveEraseTimeout);
  auto erased = deps.eraseStatus(ctx, fleet::StatusPrefix(state.key) + state.device);
  cancel();
  if (erased) {
    base::Log("guardian_fleet_leave_status_erased");
  } else {
    base::Log("guardian_fleet_leave_status_not_erased err={}", erased.error().message());
  }
}

fleetReply fleetLeave(const std::string& config_path, const fleetMemberDeps& deps) {
  const std::string path = memberStatePath(config_path);
  {
    // The first hold only copies the record. The erase may wait for its full timeout, and the lock
    // is free meanwhile so that others can take it.
    std::unique_lock first(fleetMemberMu(), std::try_to_lock);
    if (!first.owns_lock()) return fleetMemberBusy(config_path, "leave");
    auto loaded = loadMemberState(path);
    first.unlock();
    if (loaded && loaded->exists) eraseLeavingStatus(deps, loaded->state);
  }
  std::unique_lock hold(fleetMemberMu(), std::try_to_lock);
  if (!hold.owns_lock()) return fleetMemberBusy(config_path, "leave");
  memberState state;
  // Read again, because the record may have changed or gone while the lock was free.
  auto loaded = loadMemberState(path);
  // An unreadable record does not stop the leave: state stays empty and the file is still removed
  // below.
  if (!loaded) {
    base::Log("guardian_fleet_member_state_unreadable err={}", loaded.error().message());
  } else if (!loaded->exists) {
    return fleetCodeReply(409, "fleet_not_a_member");
  } else {
    state = std::move(loaded->state);
  }
  // The rules stop applying the moment their file is gone, whatever happens to the record.
  auto dropped = RemoveIfPresent(fleetfile::SharedPolicyPath(config_path));
  // The record goes only after the policy. If the policy cannot be removed, the record stays and a
  // later leave still finds the membership.
  auto removed = dropped ? RemoveIfPresent(path) : base::Status(base::Ok());
  if (!dropped || !removed) {
    // The policy is gone but the record is not, so the Core still has to reload to drop the rules.
    if (dropped) memberReloadCore(deps);
    return fleetFailed("leave", dropped ? removed.error() : dropped.error());
  }
  std::error_code failed;
  std::filesystem::remove_all(OutboxDir(config_path), failed);
  if (failed) base::Log("guardian_fleet_report_outbox_not_removed err={}", failed.message());
  const bool reloaded = memberReloadCore(deps);
  base::Log("guardian_fleet_left fleet_id={} member={} core_reloaded={}", state.fleet_id, base::Quote(state.member),
            reloaded);
  return fleetOK(memberView(config_path, state));
}

}  // namespace trelm::guardian
