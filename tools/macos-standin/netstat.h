// `netstat -rn [-f inet|inet6]`: the Linux routing tables (the main table and the per-
// interface scoped tables) in macOS's routing-table layout.
#pragma once

#include <string>
#include <vector>

#include "linux_state.h"

namespace trelm::standin {

// The destination column: "default", "10.1/16", "128.0/1", "1.2.3.4/32", "2001:db8::/32".
std::string NetstatDestination(const IpPrefix& destination);

// The "Internet:" (or "Internet6:") section for the routes of that family.
std::string FormatRoutingTable(const std::vector<LinuxRoute>& routes,
                               const std::vector<LinuxLink>& links, bool ipv6);

// Runs netstat with the arguments after its name; returns the exit status.
int Netstat(const std::vector<std::string>& args);

}  // namespace trelm::standin
