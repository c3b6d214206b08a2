// Router mode: the server endpoints (address, protocol, port) of the bypass links that LAN
// clients may reach directly. The bypass refresh computes them with the bypass set; the
// router routing installs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "supervisor/bypass/gateway_plan.h"
#include "supervisor/bypass/server_bypass.h"

namespace trelm::supervisor {

// The endpoints of every bypass link for the addresses its host resolved to (IPv4 only),
// without duplicates, sorted by address, protocol and port.
std::vector<ServerEndpoint> RouterServerEndpoints(const config::Config& cfg,
                                                  const detail::serverAddrMap& addrs);

namespace detail {

// The protocols a server of that link kind answers: "tcp", "udp" or both.
std::vector<std::string> linkProtocols(std::string_view kind);

}  // namespace detail
}  // namespace trelm::supervisor
