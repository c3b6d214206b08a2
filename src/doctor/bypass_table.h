// The Core's record of its bypass routes held against the IPv4 routing table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "doctor/facts.h"

namespace trelm::doctor {

// From "netstat -rn -f inet" output: the number of table lines whose destination is a record
// entry and whose gateway is an IP address, and as stale "<destination> via <gateway>" those
// whose gateway is not today's default gateway or whose interface is "lo0". Without a gateway
// only the error "today's default gateway is unknown".
BypassRoutesFact BypassRoutesFromTable(std::string_view table, const std::vector<std::string>& entries,
                                       std::string_view gateway);

}  // namespace trelm::doctor
