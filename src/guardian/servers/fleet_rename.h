// A rename in the server list carried into the fleet administrator's record, so that the
// fleet server keeps standing for the renamed configured server.
#pragma once

#include <string_view>

namespace trelm::guardian {

// When "admin.json" exists: the fleet server named old_name (same-name rule), else the only one
// with the link's match key, takes new_name (and the link's match key when it has one). Failures
// are logged only, and a record that does not load is left as it is; the rename in the
// configuration stands either way. Takes fleetAdminMu, which the caller must not hold.
void followFleetServerRename(std::string_view config_path, std::string_view old_name, std::string_view new_name,
                             std::string_view link);

}  // namespace trelm::guardian
