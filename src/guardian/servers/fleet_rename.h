// A rename in the server list carried into the fleet administrator's record, so that the
// fleet server keeps standing for the renamed configured server.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace trelm::guardian {

// Every read-modify-write of the administrator record holds it.
std::mutex& FleetAdminLock();

// When "admin.json" exists: the fleet server named old_name (same-name rule), else the only one
// with the link's match key, takes new_name (and the link's match key when it has one). Failures
// are logged only; the rename in the configuration stands either way.
void FollowFleetServerRename(std::string_view config_path, std::string_view old_name,
                             std::string_view new_name, std::string_view link);

}  // namespace trelm::guardian
