// The fleet status document: for an administrator its view, with the servers that have not
// received the current version marked pending; for a member (also an administrator's own
// Mac) the member's side; {"initialized":false} for a Mac that is neither.
#include "base/log.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_view.h"
#include "guardian/fleet/member_state.h"
#include "guardian/fleet/push_state.h"

namespace trelm::guardian {
namespace {

// Compares the version recorded as pushed for a server ID with the current one. With version 5 and
// records a=5 and b=4, server a is skipped, while b and an unrecorded c become pending.
void MarkPending(guardianapi::FleetResponse& view, const std::string& admin_path, std::int64_t version) {
  // An unrecorded server counts as version 0 below, so a current version of 0 would make it look
  // up to date.
  if (version <= 0) return;
  const fleetPushState pushed = loadPushStateAt(pushStatePathFor(admin_path));
  for (guardianapi::FleetServer& server : view.Servers) {
    auto at = pushed.pushed.find(server.ID);
    if ((at == pushed.pushed.end() ? 0 : at->second) == version) continue;
    server.Pending = true;
    // The last code is attached to pending servers alone; a server that is up to date was skipped
    // above even if a code is still recorded for it.
    if (auto code = pushed.last_code.find(server.ID); code != pushed.last_code.end()) server.PendingCode = code->second;
  }
}

// An unreadable member record counts as none.
std::optional<memberState> LoadMember(const std::string& config_path) {
  auto loaded = loadMemberState(memberStatePath(config_path));
  if (!loaded) {
    base::Log("guardian_fleet_member_state_unreadable err={}", loaded.error().message());
    return std::nullopt;
  }
  if (!loaded->exists) return std::nullopt;
  return std::move(loaded->state);
}

}  // namespace

// Sets the member's side and leaves the other fields alone, so it works on an empty document as
// well as on an administrator's view.
void addMemberStatus(guardianapi::FleetResponse& reply, const std::string& config_path, const memberState& member) {
  reply.Member = member.member;
  reply.MemberOf = member.admin;
  reply.Applied = member.applied_version;
  reply.CurrentRemoved = member.current_removed;
  reply.Device = member.device;
  reply.LastCode = !member.last_rejected.empty() ? member.last_rejected : member.last_error;
  reply.MemberRevoked = member.revoked;
  auto config = readFleetConfig(config_path);
  // The member fields set above stay in the reply. The flag tells a list that could not be read
  // from one that is really empty.
  if (!config) {
    reply.ServersUnreadable = true;
    return;
  }
  for (const config::Server& server : config->servers) {
    if (server.name != config->current) reply.OtherServers.push_back(server.name);
  }
}

// An unreadable administrator record fails the whole request, while an unreadable member record is
// logged and just leaves out the member's side.
base::Result<guardianapi::FleetResponse> fleetStatusResponse(const std::string& admin_path,
                                                            const std::string& config_path) {
  auto loaded = loadAdminState(admin_path);
  if (!loaded) return base::Fail(loaded.error());
  const std::optional<memberState> member = LoadMember(config_path);
  if (!loaded->exists) {
    guardianapi::FleetResponse document;
    if (member) {
      document.FleetID = member->fleet_id;
      document.Admin = member->admin;
      addMemberStatus(document, config_path, *member);
    }
    return document;
  }
  guardianapi::FleetResponse view = fleetView(loaded->state);
  if (member) addMemberStatus(view, config_path, *member);
  MarkPending(view, admin_path, loaded->state.version);
  return view;
}

}  // namespace trelm::guardian
