// The Linux network state the stand-in answers from: routes, links and addresses in the
// form `ip -j` prints them, read through the routing socket (routes) or `ip` (addresses),
// and running `ip` for what has no routing-socket form here.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "ip_address.h"

namespace trelm::standin {

struct LinuxRoute {
  std::string type = "unicast";  // "unicast", "local", "unreachable", "blackhole", ...
  IpPrefix destination;
  std::string gateway;           // empty for a link route
  std::string device;            // Linux name; empty for unreachable or blackhole routes
  std::string table = "main";
  std::string protocol;          // "kernel", "boot", "static", ...
  long metric = 0;
};

struct LinuxAddress {
  bool ipv6 = false;
  std::string local;
  std::string peer;       // point-to-point address, when set
  int prefix_length = 0;
  std::string broadcast;
  std::string scope;      // "global", "link", "host"
};

struct LinuxLink {
  int index = 0;
  std::string name;                // Linux name
  std::vector<std::string> flags;  // "UP", "LOOPBACK", "LOWER_UP", ...
  int mtu = 0;
  std::string link_type;           // "ether", "loopback", "none", ...
  std::string mac;
  std::vector<LinuxAddress> addresses;
};

// The output of `ip -j [-6] route show table all` (the form samples of tables are written
// in); entries it cannot read are skipped.
base::Result<std::vector<LinuxRoute>> ParseRoutes(const nlohmann::json& routes, bool ipv6);
// The output of `ip -j addr show`.
base::Result<std::vector<LinuxLink>> ParseLinks(const nlohmann::json& links);

const LinuxLink* FindLink(const std::vector<LinuxLink>& links, std::string_view linux_name);

// What `ip` printed and how it ended.
struct IpRun {
  bool ok = false;
  std::string output;  // both streams
};

// Runs `ip` with the arguments (bounded in time); an error only when it could not run.
base::Result<IpRun> RunIp(const std::vector<std::string>& args);

// The links (index, name and MTU, without addresses) and every table's routes of one
// family, read through the routing socket.
struct RoutingState {
  std::vector<LinuxLink> links;
  std::vector<LinuxRoute> routes;
};
base::Result<RoutingState> ReadRoutingState(bool ipv6);
// The links with their addresses, from `ip -j addr show`.
base::Result<std::vector<LinuxLink>> ReadLinks();

}  // namespace trelm::standin
