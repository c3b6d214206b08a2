// The replies administrator actions share: the fleet view of the record (no keys, no
// credentials) and the enrollment code of a member or of one of its device slots.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "guardian/fleet/admin_state.h"
#include "guardianapi/fleet.h"

namespace trelm::guardian {

guardianapi::FleetResponse fleetView(const adminState& state);

// Empty, without an error, when the member's manifest would list no server.
base::Result<std::string> enrollmentCode(const config::Config& config, const adminSlot* slot, std::int64_t now,
                                         const adminState& state, const adminMember& member);

guardianapi::FleetCredential sharedCredential(const adminMember& member);
guardianapi::FleetCredential slotCredential(const adminMember& member, const adminSlot& slot);

}  // namespace trelm::guardian
