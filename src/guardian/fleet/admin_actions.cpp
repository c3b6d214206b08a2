// init, server_add, member_add and member_rm.
#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "fleet/links.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_view.h"
#include "guardian/fleet/push_state.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

constexpr std::string_view kNoSuchServer =
    "there is no server by that name in your server list (trelm server list shows them; add it first with "
    "trelm server add or trelm server deploy)";
constexpr std::string_view kOnlyReality =
    "only a VLESS-REALITY server (the kind trelm server up installs) can be part of a fleet";

// Every credential a newly added server must hold.
std::vector<guardianapi::FleetCredential> ServerCredentials(const adminState& state) {
  std::vector<guardianapi::FleetCredential> creds;
  for (const adminMember& member : state.members) {
    // Nothing of a revoked member goes to a new server, neither the shared credential nor a
    // slot's.
    if (member.revoked) continue;
    // The shared credential goes along if it is still in use: the member is ready on some server,
    // or has no slots and so nothing else to connect with. A member with slots that is ready
    // nowhere contributes its slots alone.
    if (!member.shared_retired && (!member.ready.empty() || member.slots.empty())) {
      creds.push_back(sharedCredential(member));
    }
    for (const adminSlot& slot : member.slots) {
      // Slots in other states count too, spare ones included.
      if (slot.state != "removed") creds.push_back(slotCredential(member, slot));
    }
  }
  return creds;
}

// The link is decoded first, so the scheme is tested on the plain form. StripCredential must also
// succeed, which turns away a vless link it cannot handle.
bool UsableFleetLink(std::string_view link) {
  const std::string decoded = setup::DecodeLink(link);
  return decoded.starts_with("vless://") && fleet::StripCredential(decoded).has_value();
}

// Whether the record stands for this configured server among all configured ones: tested
// against this server alone, a record of another configured server that shares its deployment
// key would be taken over (and renamed) by it.
bool StandsFor(const std::vector<config::Server>& configured_servers, const adminServer& record,
               const config::Server& configured) {
  // The whole list picks one server for the record, and the name then tells whether it is this
  // one.
  auto match = adminConfigServer(configured_servers, record);
  return match && match->name == configured.name;
}

// Removes repeated entries as well and does nothing when the id is absent, so clearing the same
// server twice is harmless.
void EraseAll(std::vector<std::string>& ids, const std::string& id) { std::erase(ids, id); }

}  // namespace

// Writes only when there is no record yet. A record that cannot be loaded is a failure, not an
// absence, so a damaged file is not replaced by a new fleet with other keys.
fleetReply fleetInit(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  auto name = validAdminName(request.Admin);
  if (!name) return fleetInvalid("the admin name must be 1–64 characters with no control characters");
  auto loaded = loadAdminState(env.admin_path);
  if (!loaded) return fleetFailed("init", loaded.error());
  if (loaded->exists) return fleetCodeReply(409, "fleet_already_initialized");
  adminState state = newAdminState(*name);
  if (auto saved = saveAdminState(env.admin_path, state); !saved) return fleetFailed("init", saved.error());
  base::Log("guardian_fleet_initialized fleet_id={}", state.fleet_id);
  return fleetOK(fleetView(state));
}

// Adds a server or updates the one already recorded: a repeat keeps the id and renews the ssh
// target, name and match key. The ssh target is checked first, then the fleet record, then the
// configuration, and the record is saved only when all of that passed.
fleetReply fleetServerAdd(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  auto ssh = validSSHTarget(request.SSH);
  if (!ssh) return fleetInvalid("--ssh must be user@host or an ssh_config alias (no spaces, not starting with -)");
  fleetReply reply;
  // On refusal the answer is already in reply, and the null state tells the caller to return it.
  auto state = loadAdminForChange(reply, env.admin_path, "server_add");
  if (!state) return reply;
  auto config = readFleetConfig(env.config_path);
  if (!config) return fleetFailed("server_add", config.error());
  // A view into the request's name, which lives as long as the call.
  const std::string_view wanted = base::TrimSpace(request.Name);
  auto configured = std::find_if(config->servers.begin(), config->servers.end(),
                                 [&](const config::Server& s) { return setup::SameServerName(s.name, wanted); });
  if (configured == config->servers.end()) return fleetInvalid(kNoSuchServer);
  if (!UsableFleetLink(configured->link)) return fleetInvalid(kOnlyReality);
  adminServer* record = nullptr;
  for (adminServer& candidate : state->servers) {
    if (StandsFor(config->servers, candidate, *configured)) record = &candidate;
  }
  if (record == nullptr) {
    state->servers.push_back({.id = randomHex(8), .name = configured->name});
    // Taken after push_back, which may move the elements and would leave an earlier pointer
    // dangling.
    record = &state->servers.back();
  }
  // Set for old and new records alike, so that a server renamed in the configuration can be
  // matched by its current name and key next time.
  record->ssh = *ssh;
  record->name = configured->name;
  record->match_key = setup::ServerMatchKey(configured->link);
  const std::string id = record->id;
  if (auto saved = saveAdminState(env.admin_path, *state); !saved) return fleetFailed("server_add", saved.error());
  // Marked after the save, so a change that was not stored leaves nothing owed.
  markFleetIssueOwed(env.admin_path);
  base::Log("guardian_fleet_server_added server={}", id);
  guardianapi::FleetResponse view = fleetView(*state);
  view.ServerID = id;
  view.Creds = ServerCredentials(*state);
  return fleetOK(view);
}

// Adding the same name again changes nothing and hands back the same credential. The repeated call
// is also how the enrollment code is fetched once the member is ready on a server.
fleetReply fleetMemberAdd(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  auto name = validAdminName(request.Name);
  if (!name) return fleetInvalid("the member name must be 1–64 characters with no control characters");
  fleetReply reply;
  auto state = loadAdminForChange(reply, env.admin_path, "member_add");
  if (!state) return reply;
  adminMember* member = findAdminMember(*state, *name);
  // A revoked name is not brought back to life: the caller gets a conflict instead of the old
  // credential.
  if (member != nullptr && member->revoked) return fleetCodeReply(409, "fleet_member_revoked");
  if (member != nullptr && member->shared_retired) return fleetCodeReply(409, "fleet_shared_retired");
  // Only a new member causes a write. The pointer is taken again from the vector after the
  // push_back.
  if (member == nullptr) {
    state->members.push_back(newAdminMember(*name));
    if (auto saved = saveAdminState(env.admin_path, *state); !saved) return fleetFailed("member_add", saved.error());
    base::Log("guardian_fleet_member_added members={}", state->members.size());
    member = &state->members.back();
  }
  guardianapi::FleetResponse view = fleetView(*state);
  view.Creds = {sharedCredential(*member)};
  // A new member is ready nowhere and gets no code. For others the code can still come back empty,
  // for example when none of their servers is configured any more, and the reply stays 200.
  if (!member->ready.empty()) {
    auto config = readFleetConfig(env.config_path);
    if (!config) return fleetFailed("member_add", config.error());
    auto code = enrollmentCode(*config, nullptr, unixSeconds(*env.clock), *state, *member);
    if (!code) return fleetFailed("member_add", code.error());
    view.Code = std::move(*code);
  }
  return fleetOK(view);
}

// Works in two steps. Without a ServerID the member is revoked and the credentials to take off the
// servers are returned; with one, that server is struck from the ready lists once the credentials
// are gone from it.
fleetReply fleetMemberRm(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  fleetReply reply;
  auto state = loadAdminForChange(reply, env.admin_path, "member_rm");
  if (!state) return reply;
  adminMember* member = findAdminMember(*state, request.Name);
  if (member == nullptr) return fleetCodeReply(409, "fleet_member_unknown");
  if (request.ServerID.empty()) {
    // A second revocation leaves the member as it is but still returns the credentials, so an
    // interrupted removal can be taken up again.
    if (!member->revoked) {
      member->revoked = true;
      // Slots are marked, not erased: their credentials are still needed for the reply, and their
      // ready lists record where they remain.
      for (adminSlot& slot : member->slots) slot.state = "removed";
      base::Log("guardian_fleet_member_revoked servers_holding={} device_credentials={}", member->ready.size(),
                member->slots.size());
    }
  } else {
    // Striking a server before the revocation would lose track of a credential that is still valid
    // there.
    if (!member->revoked) return fleetCodeReply(409, "fleet_member_not_revoked");
    // An id that matches nothing is accepted and changes nothing.
    EraseAll(member->ready, request.ServerID);
    for (adminSlot& slot : member->slots) EraseAll(slot.ready, request.ServerID);
  }
  if (auto saved = saveAdminState(env.admin_path, *state); !saved) return fleetFailed("member_rm", saved.error());
  markFleetIssueOwed(env.admin_path);
  guardianapi::FleetResponse view = fleetView(*state);
  if (request.ServerID.empty()) {
    view.Creds.push_back(sharedCredential(*member));
    // Slots are listed whatever their state, since by now they are all "removed".
    for (const adminSlot& slot : member->slots) view.Creds.push_back(slotCredential(*member, slot));
  }
  return fleetOK(view);
}

}  // namespace trelm::guardian
