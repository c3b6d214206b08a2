// Routes, links and policy rules read and changed through the routing socket, in the terms
// of the Linux tables: the requests `ip route` and `ip rule` would send, and the routes as
// `ip -j route show` lists them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ip_address.h"
#include "linux_state.h"
#include "rtnetlink.h"

namespace trelm::standin {

inline constexpr int kMainTable = 254;

// One change of a routing table.
struct KernelRouteChange {
  enum class Verb { kAdd, kReplace, kDelete };
  Verb verb = Verb::kAdd;
  bool ipv6 = false;
  std::string type = "unicast";  // "unicast", "unreachable" or "blackhole"
  IpPrefix destination;
  int table = kMainTable;
  std::optional<IpAddress> gateway;  // without a zone
  std::string device;                // Linux name; empty for none
  // What a change keeps of the route it replaces (macOS changes the next hop of an entry and
  // leaves the rest of it); an add takes `ip route`'s own.
  long metric = 0;
  std::string protocol;  // as LinuxRoute names it; empty for `ip route`'s own ("boot")

  bool operator==(const KernelRouteChange&) const = default;
};

// Carries the change out. A device that does not exist is refused as `ip` refuses it
// ("Cannot find device \"x\""), before anything is sent.
base::Result<rtnl::Answer> ApplyRouteChange(rtnl::Socket& socket,
                                            const KernelRouteChange& change);

// The family's routes of one table, or of every table without one; names of devices as
// `links` has them.
base::Result<std::vector<LinuxRoute>> DumpRoutes(rtnl::Socket& socket, bool ipv6,
                                                 std::optional<int> table,
                                                 const std::vector<LinuxLink>& links);
// Every link with its index, name and MTU (no addresses).
base::Result<std::vector<LinuxLink>> DumpLinks(rtnl::Socket& socket);

// The policy rule `ip rule add oif DEVICE lookup TABLE pref PRIORITY` makes.
struct InterfaceRule {
  bool ipv6 = false;
  std::string device;  // Linux name
  int table = 0;
  int priority = 0;
};

// Whether a rule sends traffic out of the device to the table (whatever its priority).
base::Result<bool> HasInterfaceRule(rtnl::Socket& socket, const InterfaceRule& rule);
base::Result<rtnl::Answer> AddInterfaceRule(rtnl::Socket& socket, const InterfaceRule& rule);
base::Result<rtnl::Answer> DeleteInterfaceRule(rtnl::Socket& socket, const InterfaceRule& rule);

}  // namespace trelm::standin
