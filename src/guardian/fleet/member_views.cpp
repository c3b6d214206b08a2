/*
 * Turns the administrator's state and the collected device statuses into one view per member, and
 * answers the members action with the result. Statuses of unknown or revoked members and forgotten
 * ones are dropped, then the newest per member and device is kept and turned into a device entry.
 * A second pass over the members adds what depends on the administrator's state alone, such as
 * slots still waiting for a first report. The views stay in the order of admin.members, and both
 * passes rely on the shared index.
 */
#include "guardian/fleet/member_views.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/duration.h"
#include "base/strings.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/issue_outcome.h"
#include "guardian/fleet/member_record.h"

namespace trelm::guardian {
namespace {

constexpr base::Duration kMembersBudget = std::chrono::seconds(120);

std::optional<std::int64_t> DecimalPart(std::string_view text) {
  // The digit check comes first because from_chars would accept a minus sign. A number too large
  // for 64 bits is caught by ec below.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<fleetVersion> parseFleetVersion(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  fleetVersion version;
  std::string_view core = text;
  // The dash is cut before the plus, so 1.0.0-a+x gives the numbers 1.0.0 and the tag a+x, while
  // 0.5.20+build gives 0.5.20 and no tag.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    version.pre = std::string(text.substr(dash + 1));
  }
  if (auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
  const std::vector<std::string_view> parts = base::Split(core, ".");
  // Exactly three parts are required: 0.5 is no version.
  if (parts.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = DecimalPart(parts[i]);
    if (!number) return std::nullopt;
    version.nums[i] = *number;
  }
  return version;
}

bool versionLess(std::string_view a, std::string_view b) {
  auto va = parseFleetVersion(a);
  auto vb = parseFleetVersion(b);
  if (!va || !vb) return false;
  // Compared from left to right as numbers, so 0.5.99 is less than 0.6.0.
  if (va->nums != vb->nums) return va->nums < vb->nums;
  if (va->pre == vb->pre) return false;
  // With equal numbers, a version without a tag is the newer one: 0.5.21-beta is less than 0.5.21.
  if (vb->pre.empty()) return true;
  if (va->pre.empty()) return false;
  // Tags compare as plain text, so rc.10 comes before rc.9.
  return va->pre < vb->pre;
}

bool statusForgotten(const cachedStatus& status, std::int64_t now) {
  // An old status is still kept for an hour after changed_at. Zero or less means no change was
  // recorded and counts as settled.
  const bool settled = status.changed_at <= 0 || now >= status.changed_at + 3600;
  return settled && status.status.at < now - kDeviceForgottenSeconds;
}

guardianapi::FleetDevice fleetDeviceView(const std::string& device, const fleet::DeviceStatus& status,
                                         std::int64_t manifest_version, std::int64_t now,
                                         std::string_view admin_version) {
  std::string state = "up_to_date";
  // Offline is tested first and hides behind. A status exactly 2700 s old is not offline yet.
  if (status.at < now - kDeviceOfflineSeconds) {
    state = "offline";
  } else if (status.applied < manifest_version) {
    state = "behind";
  }
  return {.Device = device,
          .Name = cleanDeviceName(status.name),
          .Platform = cleanDeviceName(status.platform),
          .Version = cleanDeviceName(status.version),
          .Outdated = versionLess(status.version, admin_version),
          .State = std::move(state),
          .Server = cleanDeviceName(status.server),
          .Healthy = status.healthy,
          .LastSeen = status.at,
          .LastCode = cleanDeviceName(status.last_code),
          .CredID = cleanDeviceName(status.cred_id),
          .Removed = false};
}

std::vector<guardianapi::FleetMemberView> buildMemberViews(const adminState& admin,
                                                           const std::vector<cachedStatus>& statuses,
                                                           std::int64_t now, std::string_view admin_version) {
  std::vector<guardianapi::FleetMemberView> views;
  std::map<std::string, std::size_t> active;
  for (const adminMember& member : admin.members) {
    // The index is taken before the push below, so it points at the same place in views and in
    // admin.members. Revoked members get a view but no index, which later drops their statuses.
    if (!member.revoked) active.try_emplace(member.name, views.size());
    views.push_back({.Name = member.name, .Revoked = member.revoked});
  }
  std::vector<const cachedStatus*> picked;
  std::map<std::pair<std::string, std::string>, std::size_t> latest;
  for (const cachedStatus& status : statuses) {
    if (!active.contains(status.member) || statusForgotten(status, now)) continue;
    // Maps a member and device to a place in picked, so a newer status replaces the older one
    // there. Only a strictly later time replaces it; on equal times the first stays.
    auto [it, fresh] = latest.try_emplace({status.member, status.device}, picked.size());
    if (fresh) {
      picked.push_back(&status);
    } else if (status.status.at > picked[it->second]->status.at) {
      picked[it->second] = &status;
    }
  }
  std::set<std::pair<std::string, std::string>> shown;
  for (const cachedStatus* status : picked) {
    const std::size_t index = active.at(status->member);
    const adminMember& member = admin.members[index];
    guardianapi::FleetDevice entry =
        fleetDeviceView(status->device, status->status, admin.version, now, admin_version);
    for (const adminSlot& slot : member.slots) {
      if (slot.id != status->device) continue;
      // The name the administrator gave the slot wins over the one the device reported.
      if (!slot.name.empty()) entry.Name = slot.name;
      entry.Removed = slot.state == "removed";
    }
    // An empty cred_id marks the shared credential, and a report within the last 604800 s, seven
    // days, counts as use.
    if (status->status.cred_id.empty() && status->status.at >= now - kSharedInUseSeconds) {
      views[index].SharedInUse = true;
    }
    views[index].Devices.push_back(std::move(entry));
    shown.insert({status->member, status->device});
  }
  std::map<std::string, std::string> server_names;
  for (const adminServer& server : admin.servers) server_names[server.id] = server.name;
  for (std::size_t i = 0; i < admin.members.size(); ++i) {
    const adminMember& member = admin.members[i];
    guardianapi::FleetMemberView& view = views[i];
    unfinishedRemovalResult unfinished = unfinishedRemoval(server_names, member);
    view.StillOn = std::move(unfinished.still_on);
    view.UnfinishedDevices = std::move(unfinished.unfinished_devices);
    view.Self = !admin.self.empty() && admin.self == member.name;
    view.SharedOnServers = !member.ready.empty() && !member.shared_retired;
    // Cleared here because the device pass sets the flag without knowing whether the shared
    // credential is on a server.
    if (!view.SharedOnServers) view.SharedInUse = false;
    for (const adminSlot& slot : member.slots) {
      // An issued slot is pending only until its device has a shown status; a forgotten status
      // makes it pending again.
      if (slot.state != "issued" || shown.contains({member.name, slot.id})) continue;
      view.Pending.push_back({.Device = slot.id, .Name = slot.name, .IssuedAt = slot.issued_at});
    }
    std::sort(view.Devices.begin(), view.Devices.end(),
              [](const guardianapi::FleetDevice& a, const guardianapi::FleetDevice& b) {
                return a.Name != b.Name ? a.Name < b.Name : a.Device < b.Device;
              });
  }
  return views;
}

base::http::Response fleetMembersAction(const base::Context& lifetime, bool refresh, const fleetMembersFunc& members) {
  // The deadline is derived from lifetime, so the call is limited by whichever ends first.
  auto [ctx, cancel] = base::WithTimeout(lifetime, kMembersBudget);
  auto answer = members(ctx, refresh);
  cancel();
  if (!answer) {
    if (base::Is(answer.error(), errFleetNotInitialized)) return fleetCodeReply(409, "fleet_not_initialized");
    return fleetFailed("members", answer.error());
  }
  return fleetOK(*answer);
}

}  // namespace trelm::guardian
