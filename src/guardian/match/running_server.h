// Which configured server the running Core uses. The Core names no server: it reports a
// digest of the links it runs and the host it connects to, and these turn them back into one
// entry of the configuration. Pure functions, shared by the server list, the fleet issuer and
// the fleet member.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace trelm::guardian {

// The digest names the transport of these links, or of the main link alone when a UDP link
// is set (a Core running only the main link of such a server).
bool MatchesPrimaryTransport(std::string_view main, std::string_view udp, std::string_view digest);

// The one configured server the Core runs: by digest when the Core reports one (the UDP link
// counting only in UDP mode "proxy"), else by the link's host; none when no server or more
// than one fits.
std::optional<config::Server> RunningServerForTransport(const std::vector<config::Server>& servers,
                                                        std::string_view udp_mode,
                                                        std::string_view server_host,
                                                        std::string_view digest);

}  // namespace trelm::guardian
