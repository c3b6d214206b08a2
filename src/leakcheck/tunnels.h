// Classification shared by the leak check and other diagnostics: which interfaces
// are tunnels, who carries the IPv4 default route, how a routing-table destination
// reads, which prefixes are public internet space and which tunnels claim it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "leakcheck/records.h"

namespace trelm::leakcheck {

// A tunnel that holds routes; ClaimsPublicSpace marks a full-tunnel VPN competing
// with ours.
struct TunnelClaim {
  std::string Interface;  // lower case
  bool ClaimsPublicSpace = false;
  std::vector<std::string> Prefixes;  // canonical prefix texts, sorted
  bool operator==(const TunnelClaim&) const = default;
};

enum class TunnelOwner : uint8_t { OwnerUnknown = 0, OwnerNone = 1, OwnerTRELM = 2, OwnerOther = 3 };

// By name alone: utun, ipsec, ppp, tun, tap, wg and our own trelm devices (case matters).
bool IsTunnelInterface(std::string_view name);

// The routing table's destination as a prefix with host bits cleared: "10" is
// 10.0.0.0/8, "192.168.1/24" 192.168.1.0/24, "fe80::%utun2/64" fe80::/64.
base::Result<base::IPPrefix> ParseRouteDestination(std::string_view destination);

// Tunnels other than ours that hold usable routes, sorted by interface.
std::vector<TunnelClaim> ClassifyTunnels(const LocalFacts& facts);

TunnelOwner WhoOwnsTheRoute(const LocalFacts& facts);

// The label stored as an interface reference's Display.
std::string DescribeInterface(std::string_view name, const std::vector<VPNService>& services,
                              std::string_view trelm_tun, bool trelm_tun_known);

namespace detail {

// The recorded kind decides (point-to-point yes, loopback no); otherwise the name.
bool InterfaceLooksLikeTunnel(const std::map<std::string, InterfaceKind>& kinds, std::string_view name);
bool IsPublicPrefix(const base::IPPrefix& prefix);
// The IPv4 ranges that are not the public internet, disjoint; IPv6's public space is 2000::/3.
const std::vector<base::IPPrefix>& NonPublicRanges();
const base::IPPrefix& GlobalUnicastV6();

}  // namespace detail

}  // namespace trelm::leakcheck
