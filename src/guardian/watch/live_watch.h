// The tunnel watch as the daemon runs it: the Core's control socket for its health, probes,
// runtime facts and hot switch, the host's direct-egress test, the fleet member record for a
// server's administrator and the pending move read from its file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "guardian/configedit/edit_lock.h"
#include "guardian/watch/tunnel_watch.h"

namespace trelm::guardian {

// The fleet administrator of a server the fleet manages on this Mac; empty otherwise.
std::string FleetAdminOfServer(const std::string& config_path, const std::string& server_name);

// An empty socket means the Core's default one.
std::shared_ptr<TunnelWatch> NewLiveTunnelWatch(const std::string& config_path, std::function<std::string()> desired,
                                                ConfigEditLock& edit_lock, const std::string& core_socket = "");

}  // namespace trelm::guardian
