// self, slots_add, device_issue, device_rm and device_rename.
#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_view.h"
#include "guardian/fleet/push_state.h"

namespace trelm::guardian {
namespace {

// The number of spares slots_add fills up to: with two left, it creates three.
constexpr std::size_t kSparePool = 5;
constexpr std::string_view kBadDeviceName = "the device name must be 1–64 characters with no control characters";

// The pointer leads into member.slots and is lost once a slot is added.
adminSlot* FindSlot(adminMember& member, std::string_view id) {
  auto found = std::find_if(member.slots.begin(), member.slots.end(), [&](const adminSlot& s) { return s.id == id; });
  return found == member.slots.end() ? nullptr : &*found;
}

bool Contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The member named by the request, for every action but self.
struct deviceMember {
  adminState state;
  // An index instead of a pointer, so it stays right when the struct and the state inside it are
  // moved or copied.
  std::size_t index = 0;
  adminMember& member() { return state.members[index]; }
};

// An empty result means reply already holds the refusal, and callers return it as it is. An
// unknown member is reported before a revoked one, and both before anything else in the request is
// looked at.
std::optional<deviceMember> loadDeviceMember(fleetReply& reply, const fleetActionEnv& env,
                                             const guardianapi::FleetRequest& request, std::string_view action) {
  auto state = loadAdminForChange(reply, env.admin_path, action);
  if (!state) return std::nullopt;
  adminMember* member = findAdminMember(*state, request.Name);
  if (member == nullptr) {
    reply = fleetCodeReply(409, "fleet_member_unknown");
    return std::nullopt;
  }
  if (member->revoked) {
    reply = fleetCodeReply(409, "fleet_member_revoked");
    return std::nullopt;
  }
  // Worked out while member still points into state, before the state is moved away below.
  const auto index = static_cast<std::size_t>(member - state->members.data());
  return deviceMember{.state = std::move(*state), .index = index};
}

std::vector<adminSlot> newSlots(std::size_t n) {
  std::vector<adminSlot> slots;
  for (std::size_t i = 0; i < n; ++i) {
    // ready starts out empty, so in a fleet with servers a new slot cannot be issued until each of
    // them has been recorded for it.
    slots.push_back({.id = randomHex(8), .cred = newMemberCredential(), .state = "spare"});
  }
  return slots;
}

// True for every slot when there are no servers, which is why fleetDeviceIssue refuses an empty
// fleet before it searches.
bool ReadyEverywhere(const adminState& state, const adminSlot& slot) {
  return std::all_of(state.servers.begin(), state.servers.end(),
                     [&](const adminServer& s) { return Contains(slot.ready, s.id); });
}

}  // namespace

// Blank text is a success with an empty name, not an error: "\t" gives "". Issuing accepts that as
// an unnamed device, while renaming has to test for it separately.
base::Result<std::string> deviceName(std::string_view text) {
  const std::string_view trimmed = base::TrimUnicodeSpace(text);
  if (trimmed.empty()) return std::string();
  auto name = validAdminName(trimmed);
  if (!name) return base::Fail(base::Error(std::string(kBadDeviceName)));
  return std::move(*name);
}

// Collects the servers that still hold a credential meant to be gone. For a revoked member ready
// on A and a removed slot ready on A and B, where A is named tokyo and B has no name, still_on is
// B, tokyo and only that slot is unfinished.
unfinishedRemovalResult unfinishedRemoval(const std::map<std::string, std::string>& names,
                                          const adminMember& member) {
  std::set<std::string> servers;
  // The member's own ready list counts only once the member is revoked; removed slots count either
  // way.
  if (member.revoked) servers.insert(member.ready.begin(), member.ready.end());
  unfinishedRemovalResult result;
  for (const adminSlot& slot : member.slots) {
    // A removed slot with no servers left is finished, and a slot in another state is not being
    // removed.
    if (slot.state != "removed" || slot.ready.empty()) continue;
    servers.insert(slot.ready.begin(), slot.ready.end());
    result.unfinished_devices.push_back(slot.id);
  }
  std::sort(result.unfinished_devices.begin(), result.unfinished_devices.end());
  // A second set, because two ids may share one name: it shows that name once and sorts by the
  // text shown. An unknown or blank name falls back to the id.
  std::set<std::string> shown;
  for (const std::string& id : servers) {
    auto name = names.find(id);
    shown.insert(name != names.end() && !name->second.empty() ? name->second : id);
  }
  result.still_on.assign(shown.begin(), shown.end());
  return result;
}

fleetReply fleetSelf(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  auto name = validAdminName(request.Name);
  if (!name) return fleetInvalid("the name must be 1–64 characters with no control characters");
  fleetReply reply;
  auto state = loadAdminForChange(reply, env.admin_path, "self");
  if (!state) return reply;
  adminMember* member = findAdminMember(*state, *name);
  if (member != nullptr && member->revoked) return fleetCodeReply(409, "fleet_member_revoked");
  if (member == nullptr) {
    state->members.push_back(newAdminMember(*name));
    // Taken after the push, which may move the whole vector.
    member = &state->members.back();
  }
  // Stores the record's spelling, not the caller's: a request for " ana " sets "Ana".
  state->self = member->name;
  if (auto saved = saveAdminState(env.admin_path, *state); !saved) return fleetFailed("self", saved.error());
  return fleetOK(fleetView(*state));
}

fleetReply fleetSlotsAdd(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  fleetReply reply;
  auto found = loadDeviceMember(reply, env, request, "slots_add");
  if (!found) return reply;
  adminMember& member = found->member();
  const auto spares = static_cast<std::size_t>(
      std::count_if(member.slots.begin(), member.slots.end(), [](const adminSlot& s) { return s.state == "spare"; }));
  // A full pool leaves the record unwritten. The test also keeps the unsigned subtraction from
  // wrapping when there are more than five spares.
  if (spares < kSparePool) {
    auto added = newSlots(kSparePool - spares);
    member.slots.insert(member.slots.end(), added.begin(), added.end());
    if (auto saved = saveAdminState(env.admin_path, found->state); !saved) {
      return fleetFailed("slots_add", saved.error());
    }
    base::Log("guardian_fleet_slots_added count={}", added.size());
  }
  guardianapi::FleetResponse view = fleetView(found->state);
  // Returns every spare, old and new, so a caller that lost an earlier reply gets the same
  // credentials by asking again.
  for (const adminSlot& slot : member.slots) {
    if (slot.state == "spare") view.Creds.push_back(slotCredential(member, slot));
  }
  return fleetOK(view);
}

// All changes are made to a loaded copy of the record, and the save comes last. A refusal or
// failure on the way therefore leaves the spare unused on disk.
fleetReply fleetDeviceIssue(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  fleetReply reply;
  auto found = loadDeviceMember(reply, env, request, "device_issue");
  if (!found) return reply;
  if (found->state.servers.empty()) return fleetCodeReply(409, "fleet_no_servers");
  adminMember& member = found->member();
  auto spare = std::find_if(member.slots.begin(), member.slots.end(), [&](const adminSlot& s) {
    return s.state == "spare" && ReadyEverywhere(found->state, s);
  });
  if (spare == member.slots.end()) return fleetCodeReply(409, "fleet_no_spare");
  // Checked after the search, so with no usable spare the caller gets fleet_no_spare even for a
  // bad name.
  auto name = deviceName(request.DeviceName);
  if (!name) return fleetInvalid(kBadDeviceName);
  const std::int64_t now = unixSeconds(*env.clock);
  // The slot is filled in first because the code is built from it.
  spare->state = "issued";
  spare->name = *name;
  spare->issued_at = now;
  auto config = readFleetConfig(env.config_path);
  if (!config) return fleetFailed("device_issue", config.error());
  auto code = enrollmentCode(*config, &*spare, now, found->state, member);
  if (!code) return fleetFailed("device_issue", code.error());
  if (code->empty()) return fleetCodeReply(409, "fleet_no_spare");
  // The code leaves this function only once the slot is saved as issued; otherwise the same spare
  // could be handed out twice.
  if (auto saved = saveAdminState(env.admin_path, found->state); !saved) {
    return fleetFailed("device_issue", saved.error());
  }
  markFleetIssueOwed(env.admin_path);
  base::Log("guardian_fleet_device_issued device={}", spare->id);
  guardianapi::FleetResponse view = fleetView(found->state);
  view.Code = std::move(*code);
  view.Device = spare->id;
  return fleetOK(view);
}

// Removal has two stages. Without a ServerID the credential is withdrawn and handed back to the
// caller; later calls with a ServerID each strike one server off the list of those still holding
// it.
fleetReply fleetDeviceRm(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  fleetReply reply;
  auto found = loadDeviceMember(reply, env, request, "device_rm");
  if (!found) return reply;
  adminMember& member = found->member();
  guardianapi::FleetCredential credential;
  if (request.Device == "shared") {
    if (!request.ServerID.empty()) {
      // Erasing a server that is not listed changes nothing, so a confirmation may be repeated.
      // Unlike a slot, the shared credential need not be retired first.
      std::erase(member.ready, request.ServerID);
    } else {
      member.shared_retired = true;
    }
    credential = sharedCredential(member);
  } else {
    adminSlot* slot = FindSlot(member, request.Device);
    if (slot == nullptr) return fleetCodeReply(409, "fleet_device_unknown");
    if (!request.ServerID.empty()) {
      // Without this order, a slot still in use could lose a server from its ready list.
      if (slot->state != "removed") return fleetCodeReply(409, "fleet_device_not_removed");
      std::erase(slot->ready, request.ServerID);
    } else {
      // The ready list is kept on purpose: it now names the servers the credential must still be
      // taken off, and unfinishedRemoval reads it.
      slot->state = "removed";
      base::Log("guardian_fleet_device_removed device={} servers_holding={}", slot->id, slot->ready.size());
    }
    credential = slotCredential(member, *slot);
  }
  if (auto saved = saveAdminState(env.admin_path, found->state); !saved) return fleetFailed("device_rm", saved.error());
  markFleetIssueOwed(env.admin_path);
  guardianapi::FleetResponse view = fleetView(found->state);
  if (request.ServerID.empty()) view.Creds = {credential};
  return fleetOK(view);
}

fleetReply fleetDeviceRename(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  fleetReply reply;
  auto found = loadDeviceMember(reply, env, request, "device_rename");
  if (!found) return reply;
  adminSlot* slot = FindSlot(found->member(), request.Device);
  if (slot == nullptr) return fleetCodeReply(409, "fleet_device_unknown");
  auto name = deviceName(request.DeviceName);
  // Works on a slot in any state, even a removed one, but a blank name is refused here although
  // issuing allows it.
  if (!name || name->empty()) return fleetInvalid(kBadDeviceName);
  slot->name = *name;
  if (auto saved = saveAdminState(env.admin_path, found->state); !saved) {
    return fleetFailed("device_rename", saved.error());
  }
  return fleetOK(fleetView(found->state));
}

}  // namespace trelm::guardian
