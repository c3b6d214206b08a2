// Moving a server's client links to a new public address or domain, keeping their keys.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "serverhost/server_config.h"

namespace trelm::serverhost {

// The link with its host replaced; port, user, path, query and fragment stay.
base::Result<std::string> relocateLink(std::string_view link, std::string_view host);

// The record with its link moved, and its UDP link too when it was on the same host.
base::Result<serverConfig> relocateServerConfig(std::string_view host, const serverConfig& cfg);

// Rewrites every share file whose link is on the main record's host (taken before the move).
// Shares already rewritten stay rewritten when a later one fails.
base::Status relocateShares(std::string_view dir, std::string_view host, const serverConfig& main);

}  // namespace trelm::serverhost
