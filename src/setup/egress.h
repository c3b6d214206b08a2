// Named SOCKS5 egresses of the configuration and the networks routed through each, and the
// UDP mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::setup {

struct EgressEntry {
  std::string Name;    // as stored
  std::string Socks5;  // as stored
  // The trimmed networks of the rules entries whose via names this egress, in file order.
  std::vector<std::string> CIDR;
};

// Egress names compare trimmed and without regard to letter case.
base::Result<std::vector<EgressEntry>> ListEgresses(std::string_view path);
// Adds an egress, or sets the address of the one with that name (its stored name stays).
base::Status AddEgress(std::string_view path, std::string_view name, std::string_view socks5);
// Sends a network through a named egress; a network already listed writes nothing.
base::Status RouteViaEgress(std::string_view path, std::string_view name, std::string_view cidr);
// Removes the egress and every rules entry whose via names it.
base::Status RemoveEgress(std::string_view path, std::string_view name);

// Router mode: `mode: router`, and `router.lan_cidrs` (one flow line) holding the networks
// masked to their prefix, in order; no network leaves `router` out. Every network must be
// IPv4, checked before the file is read.
base::Status SetRouterMode(std::string_view path, const std::vector<std::string>& lan_cidrs);

// The configuration's UDP mode ("proxy" when it names none).
base::Result<std::string> UDPMode(std::string_view path);
// "proxy", "block" or "direct-realtime"; writes only a real change that still parses.
base::Result<bool> SetUDPMode(std::string_view path, std::string_view mode);

}  // namespace trelm::setup
