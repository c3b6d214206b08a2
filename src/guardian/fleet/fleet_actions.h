// The fleet endpoint's actions. Each writes exactly one reply; the administrator actions are
// called with fleetAdminMu held and save "admin.json" at most once, as their last change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/issue_outcome.h"
#include "guardian/fleet/member_state.h"
#include "guardianapi/fleet.h"

namespace trelm::guardian {

using fleetReply = base::http::Response;

// What every action works on.
struct fleetActionEnv {
  std::string config_path;
  std::string admin_path;  // adminStatePath of config_path
  base::Clock* clock = &base::RealClock();
};

// The clock in whole Unix seconds.
std::int64_t unixSeconds(const base::Clock& clock);

// "guardian_fleet_failed action=%s err=%v" and 500 {"code":"fleet_failed"}.
fleetReply fleetFailed(std::string_view action, const base::Error& err);
fleetReply fleetCodeReply(int status, std::string_view code);
// 400 {"code":"fleet_invalid","error":...}.
fleetReply fleetInvalid(std::string_view error);
fleetReply fleetOK(const guardianapi::FleetResponse& response);

// The record for an action that changes it; otherwise the reply (500 "fleet_failed" or 409
// "fleet_not_initialized") is in `reply`.
std::optional<adminState> loadAdminForChange(fleetReply& reply, const std::string& admin_path,
                                             std::string_view action);

fleetReply fleetInit(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetServerAdd(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetMemberAdd(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetMemberReady(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetMemberRm(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
// Outside fleetAdminMu: runs the issue under `ctx` and takes the lock only to reload.
fleetReply fleetIssueAction(const fleetActionEnv& env, const base::Context& ctx, const fleetIssueFunc& issue);

fleetReply fleetBackup(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
// The blob is opened first; `locked` is run to take fleetAdminMu for the rest, so the key
// derivation never holds it. At most one derivation runs at a time.
fleetReply fleetRestore(const fleetActionEnv& env, const guardianapi::FleetRequest& request,
                        const std::function<std::unique_lock<std::mutex>()>& locked);

fleetReply fleetSelf(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetSlotsAdd(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetSlotReady(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
// Every credential of `Creds` (by member and device) at once, or none when one is refused.
fleetReply fleetCredsReady(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetDeviceIssue(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetDeviceRm(const fleetActionEnv& env, const guardianapi::FleetRequest& request);
fleetReply fleetDeviceRename(const fleetActionEnv& env, const guardianapi::FleetRequest& request);

// The status document: the fleet view with pending servers for an administrator, with the
// member's side when this Mac is also a member (an unreadable member record is logged and
// counts as none); for a member alone its side; {"initialized":false} otherwise.
base::Result<guardianapi::FleetResponse> fleetStatusResponse(const std::string& admin_path,
                                                            const std::string& config_path);
// The member's keys of a reply; the other configured servers, or `servers_unreadable`.
void addMemberStatus(guardianapi::FleetResponse& reply, const std::string& config_path, const memberState& member);

// What a removal still waits for: the servers (by name from `names`, else by id) still
// holding a credential of a revoked member or of a removed slot, and those slots; both sorted.
struct unfinishedRemovalResult {
  std::vector<std::string> still_on;
  std::vector<std::string> unfinished_devices;
};
unfinishedRemovalResult unfinishedRemoval(const std::map<std::string, std::string>& names,
                                          const adminMember& member);

// The trimmed name of a device: empty is allowed; otherwise the member-name rule, else
// "the device name must be 1–64 characters with no control characters".
base::Result<std::string> deviceName(std::string_view text);

}  // namespace trelm::guardian
