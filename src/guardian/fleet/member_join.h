// Joining a fleet with an enrollment code: the code is checked, the fleet's servers adopted
// with this member's credential, the shared rules stored and reloaded, the tunnel moved when
// the link in use changed, and the membership recorded in "member.json".
#pragma once

#include <string>

#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/member_record.h"

namespace trelm::guardian {

// The `join` action; the request's `code` carries the enrollment code.
fleetReply fleetJoin(const std::string& config_path, const fleetMemberDeps& deps,
                     const guardianapi::FleetRequest& request);

// "guardian_fleet_join_refused code=%s reason=%s" and the status with {"code": code}.
fleetReply fleetJoinRefused(int status, std::string_view code, std::string_view reason);

}  // namespace trelm::guardian
