// Moving the running tunnel after the fleet changed the links of the server in use, putting
// the configuration back when the move fails, and leaving the fleet.
#pragma once

#include <optional>
#include <string>

#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/member_record.h"

namespace trelm::guardian {

// Switches when the configuration change touched the links in use and the Core took the new
// rules (a Core that did not is taken to be down and starts with the new links). The outcome
// code, empty when no switch was needed or it succeeded.
std::string memberSwitchIfNeeded(const std::string& config_path, const currentPair& before, bool core_reloaded,
                                 const fleetMemberDeps& deps);

// The live switch to `after`; when it fails and the links changed, the entry now carrying
// the new link gets the old links back.
std::string memberSwitchTo(const std::string& config_path, const currentPair& before, const currentPair& after,
                           const fleetMemberDeps& deps);

// The entry that now carries after's link: by before's match key, else by after's name.
std::optional<std::string> revertTarget(const std::string& config_path, const currentPair& before,
                                        const currentPair& after);

// Deletes this device's status blob within 10 s; never fails the leave.
void eraseLeavingStatus(const fleetMemberDeps& deps, const memberState& state);

// The `leave` action.
fleetReply fleetLeave(const std::string& config_path, const fleetMemberDeps& deps);

}  // namespace trelm::guardian
