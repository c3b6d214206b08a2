// The member side's shared pieces: the lock over "member.json" and its guarded update, the
// server in use and how it is compared with the running Core, the live operations a member
// is given, the adoption of a manifest's servers into the client configuration, the device's
// identifier and display name, and the other fleet servers to try while the tunnel is down.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "coreapi/records.h"
#include "fleet/records.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/member_state.h"
#include "setup/servers.h"

namespace trelm::guardian {

// Every read-modify-write of "member.json" in this process. Join and leave only try it.
std::mutex& fleetMemberMu();

// saveFleetSecret of the record.
base::Status saveMemberState(const std::string& path, const memberState& state);

// The server in use as the configuration names it; ok is false when nothing could be read.
struct currentPair {
  std::string name;
  std::string link;
  std::string udp;
  bool ok = false;
  bool operator==(const currentPair&) const = default;
};

currentPair readCurrentPair(const std::string& config_path);

// Whether the Core's runtime facts show it runs this pair: by its transport digest when it
// reports one, else (only when allowed) by the link's host.
bool matchesRuntime(const currentPair& pair, bool allow_host_match, const coreapi::RuntimeState& runtime);

// The hosts differ (letter case ignored), or both ports are known and differ.
bool serverEndpointMoved(std::string_view old_link, std::string_view new_link);

// The configuration's `global`, none when it cannot be read or parsed.
std::optional<bool> configGlobal(const std::string& config_path);

// The member side's live operations; any may be absent.
struct fleetMemberDeps {
  std::function<base::Status()> reload;
  std::function<base::Status(const std::string& name, const std::string& link, const std::string& udp)> switchTo;
  std::function<base::Status(const base::Context&, const std::string& id)> eraseStatus;
  std::function<base::Status(const base::Context&)> pullNow;
};

// False without a reload; else whether it succeeded ("guardian_fleet_member_reload_skipped").
bool memberReloadCore(const fleetMemberDeps& deps);

// "guardian_fleet_member_busy action=%s" and 409 {"code":"fleet_busy"}, with the
// administrator's name as "error" when this Mac is a member.
fleetReply fleetMemberBusy(const std::string& config_path, std::string_view action);

struct memberAdoptionResult {
  std::vector<setup::AdoptedServer> servers;
  std::vector<std::string> ids;
};
// The manifest's servers with the credential in their links, the default server first.
base::Result<memberAdoptionResult> memberAdoption(const fleet::Credential& cred, const fleet::Manifest& manifest);

// Each adopted server's id → the name of the first configured entry with exactly its link.
base::Result<std::map<std::string, std::string>> adoptedNames(const std::string& config_path,
                                                              const std::vector<setup::AdoptedServer>& servers,
                                                              const std::vector<std::string>& ids);

// The fleet, administrator and member of the record; `initialized` when this Mac also holds
// a valid administrator record.
guardianapi::FleetResponse memberView(const std::string& config_path, const memberState& state);

struct updatedMemberState {
  memberState state;
  bool saved = true;  // false when a change could not be written
};
// Under fleetMemberMu: loads the record and, when it is a member that was not removed, lets
// `mutate` change it (answering whether it did) and saves a change. None for no usable record.
// A failed save is logged ("guardian_fleet_member_state_save_failed") and the changed state
// still returned.
std::optional<updatedMemberState> updateMemberState(const std::string& config_path,
                                                    const std::function<bool(memberState&)>& mutate);

// Gives the record a device identifier when it has none; answers whether it changed.
bool ensureDeviceID(memberState& state);

// Control characters removed, white space trimmed, at most 64 code points.
std::string cleanDeviceName(std::string_view text);
// "scutil --get ComputerName" within 3 s, else the host name; both cleaned.
std::string liveDeviceName();
// liveDeviceName's choice from the command's output (none when it failed) and the host name.
std::string deviceNameFrom(const std::optional<std::string>& computer_name, std::string_view host_name);

// The fleet servers of this member other than the one in use, in configuration order.
std::vector<config::Server> fleetFallbackServers(const std::string& config_path, const memberState& state);

}  // namespace trelm::guardian
