// The policy routing of router mode: marked packets and traffic to the proxy servers, the
// user's bypass prefixes and private networks stay in the main table, the overlay network's
// range is first offered to the overlay's table, and everything else goes to the plan's own
// table, whose default route is the tunnel device with a blackhole behind it so that a
// missing tunnel device drops traffic instead of leaking it. IPv6 is not tunnelled.
#pragma once

#include <string>
#include <vector>

namespace trelm::gateway {

inline constexpr int DefaultTable = 441;
inline constexpr int DefaultFwMark = 0x162;
inline constexpr int AntiLoopPref = 100;
inline constexpr int ServerBypassPref = 6580;
inline constexpr int CGNATPref = 6589;
inline constexpr int PrivatePref = 6590;
inline constexpr int CatchAllPref = 6600;

// One command's arguments, without the program name.
using Args = std::vector<std::string>;

struct RoutePlan {
  int Table = 0;
  std::string TunDev;
  int FwMark = 0;
  std::vector<std::string> ServerBypass;  // proxy servers' addresses as prefixes
  std::vector<std::string> HostBypass;    // bypassed only for the gateway's own traffic
  std::vector<std::string> UserBypass;
  std::vector<std::string> PrivateCIDRs;
  // Empty: no IPv6 rules at all.
  std::vector<std::string> PrivateV6CIDRs;

  // The `ip` argument lists that install the routing, in order.
  std::vector<Args> InstallArgs() const;
  // The `ip` argument lists that remove it again.
  std::vector<Args> TeardownArgs() const;
};

RoutePlan DefaultRoutePlan(std::string tunDev, std::vector<std::string> serverBypass,
                           std::vector<std::string> userBypass,
                           std::vector<std::string> privateCIDRs,
                           std::vector<std::string> privateV6CIDRs);

}  // namespace trelm::gateway
