// member_ready, slot_ready and creds_ready: the record that a fleet server now holds credentials.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_view.h"
#include "guardian/fleet/push_state.h"

namespace trelm::guardian {
namespace {

// One credential's mark: the refusal code, empty once marked, and whether the record changed.
struct readyMark {
  std::string refusal;
  bool changed = false;
};

readyMark Refused(std::string_view code) { return {.refusal = std::string(code)}; }

bool AddOnce(std::vector<std::string>& ready, std::string_view server_id) {
  if (std::find(ready.begin(), ready.end(), server_id) != ready.end()) return false;
  ready.emplace_back(server_id);
  return true;
}

// Marks `server_id` as holding the member's shared credential (no device) or that device's.
// Each refusal comes in the order the single actions have always checked them.
readyMark MarkReady(adminState& state, std::string_view name, std::optional<std::string_view> device,
                    std::string_view server_id) {
  adminMember* member = findAdminMember(state, name);
  if (member == nullptr) return Refused("fleet_member_unknown");
  if (member->revoked) return Refused("fleet_member_revoked");
  const bool known = std::any_of(state.servers.begin(), state.servers.end(),
                                 [&](const adminServer& s) { return s.id == server_id; });
  if (!device) {
    if (member->shared_retired) return Refused("fleet_shared_retired");
    if (!known) return Refused("fleet_server_unknown");
    return {.changed = AddOnce(member->ready, server_id)};
  }
  auto slot = std::find_if(member->slots.begin(), member->slots.end(),
                           [&](const adminSlot& s) { return s.id == *device; });
  if (slot == member->slots.end()) return Refused("fleet_device_unknown");
  if (!known) return Refused("fleet_server_unknown");
  if (slot->state == "removed") return Refused("fleet_device_removed");
  return {.changed = AddOnce(slot->ready, server_id)};
}

struct readyCred {
  std::string_view name;
  std::optional<std::string_view> device;
};

// All of `creds` or none: one refusal leaves the record as it was. One save at most, so a
// server taking thousands of credentials costs the Guardian one write rather than one each.
fleetReply MarkAll(const fleetActionEnv& env, std::string_view action, std::string_view server_id,
                   const std::vector<readyCred>& creds) {
  fleetReply reply;
  auto state = loadAdminForChange(reply, env.admin_path, action);
  if (!state) return reply;
  bool changed = false;
  for (const readyCred& cred : creds) {
    const readyMark mark = MarkReady(*state, cred.name, cred.device, server_id);
    if (!mark.refusal.empty()) return fleetCodeReply(409, mark.refusal);
    changed = changed || mark.changed;
  }
  if (changed) {
    if (auto saved = saveAdminState(env.admin_path, *state); !saved) return fleetFailed(action, saved.error());
    markFleetIssueOwed(env.admin_path);
  }
  return fleetOK(fleetView(*state));
}

}  // namespace

fleetReply fleetMemberReady(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  return MarkAll(env, "member_ready", request.ServerID, {{.name = request.Name}});
}

fleetReply fleetSlotReady(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  return MarkAll(env, "slot_ready", request.ServerID, {{.name = request.Name, .device = request.Device}});
}

fleetReply fleetCredsReady(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  if (request.Creds.empty()) return fleetInvalid("creds_ready needs the credentials the server now holds");
  std::vector<readyCred> creds;
  creds.reserve(request.Creds.size());
  for (const guardianapi::FleetCredential& cred : request.Creds) {
    creds.push_back({.name = cred.Member,
                     .device = cred.Device.empty() ? std::nullopt : std::optional<std::string_view>(cred.Device)});
  }
  return MarkAll(env, "creds_ready", request.ServerID, creds);
}

}  // namespace trelm::guardian
