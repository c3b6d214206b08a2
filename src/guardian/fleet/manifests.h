// The manifests an administrator issues: one per member, listing the fleet servers on which
// every active credential of the member is installed, with links stripped of credentials,
// and the fleet's shared rules. Reads and writes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "fleet/records.h"
#include "guardian/fleet/admin_state.h"

namespace trelm::guardian {

// The servers every active credential (the shared one while ready and not retired, and each
// issued slot) is installed on; empty without an active credential.
std::set<std::string> memberServersReady(const adminMember& member);
// Removed slots whose credential is still on some server, sorted.
std::vector<std::string> revokedDevices(const adminMember& member);

// Member name → manifest. Fails as a whole for a link that cannot be shared.
base::Result<std::map<std::string, fleet::Manifest>> buildManifestsAt(const config::Config& config,
                                                                     std::int64_t version, std::int64_t issued_at,
                                                                     const adminState& state);

}  // namespace trelm::guardian
