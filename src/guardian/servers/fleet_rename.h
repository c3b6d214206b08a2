// A rename in the server list carried into the fleet administrator's record, so that the
// fleet server keeps standing for the renamed configured server.
#pragma once

#include <string>
#include <string_view>

#include "guardian/configedit/edit_lock.h"

namespace trelm::guardian {

// When "admin.json" exists: the fleet server named old_name (same-name rule), else the only one
// with the link's match key, takes new_name (and the link's match key when it has one). Failures
// are logged only; the rename in the configuration stands either way. The record is rewritten
// under the daemon's edit lock, which the caller must not hold.
void FollowFleetServerRename(std::string_view config_path, ConfigEditLock& edit_lock, std::string_view old_name,
                             std::string_view new_name, std::string_view link);

}  // namespace trelm::guardian
