// The forward-chain rules of router mode in the gateway's nftables table: the LAN may reach
// the tunnel device and the proxy servers on their own ports, and no IPv6 is forwarded from
// it. Every rule carries a comment by which it is found and deleted again; no plan here
// removes rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "gateway/route_plan.h"

namespace trelm::gateway {

struct ServerEndpoint {
  std::string Addr;   // an IPv4 address
  std::string Proto;  // "tcp" or "udp"
  int Port = 0;

  // "ip daddr A PROTO dport PORT", or nothing when the endpoint cannot be used: not a plain
  // IPv4 address, a port outside 1-65535, or a protocol other than "tcp" and "udp".
  std::optional<std::vector<std::string>> match() const;

  bool operator==(const ServerEndpoint&) const = default;
};

struct FirewallPlan {
  std::string Table;  // family and table separated by white space, "inet fw4"
  std::string Chain;
  std::vector<std::string> LANIfaces;
  std::string TunDev;
  std::string Comment;
  std::vector<ServerEndpoint> ServerEndpoints;

  // The `nft` argument lists, per LAN interface: IPv6 dropped, IPv4 to the tunnel accepted,
  // each usable server endpoint accepted. Their order does not matter.
  std::vector<Args> InstallRules() const;
  // The same rules as texts (match and verdict only), names and comment quoted.
  std::vector<std::string> IncludeRules() const;
};

// The fail-closed guard: the LAN may reach only `Allow` and the proxy servers.
struct GuardPlan {
  std::string Table;
  std::string Chain;
  std::vector<std::string> LANIfaces;
  std::vector<base::IPPrefix> Allow;
  std::vector<ServerEndpoint> ServerEndpoints;
  std::string Comment;

  std::vector<std::string> IncludeRules() const;
  // The texts last to first as "insert rule" lists, so that running them in order leaves
  // the chain in the order of IncludeRules.
  std::vector<Args> InstallRules() const;
};

// Table "inet fw4", chain "forward", comment "trelmr".
FirewallPlan DefaultFirewallPlan(std::string tunDev, std::vector<std::string> lanIfaces,
                                 std::vector<ServerEndpoint> endpoints);

}  // namespace trelm::gateway
