// The short-lived packet-filter ruleset that rejects non-root traffic leaving the physical
// interface towards destinations that are not routed around the tunnel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace trelm::pfreset {

inline constexpr std::string_view kAnchor = "com.apple/250.trelm";
inline constexpr std::string_view kRoutedAroundTable = "trelm_routed_around";

// The masked prefixes of the three groups, in order, first occurrence kept; entries that are
// neither an address nor a CIDR are left out.
std::vector<base::IPPrefix> RoutedAround(const std::vector<std::string>& private_ranges,
                                         const std::vector<std::string>& server_bypass,
                                         const std::vector<std::string>& user_bypass);

// The three lines loaded into the reset anchor, each ending with a line feed.
std::string Rules(std::string_view device, const std::vector<base::IPPrefix>& prefixes);

}  // namespace trelm::pfreset
