// The arguments of macOS's route command:
//   route [-dnqtv] add|delete|change|get [-inet|-inet6] [-net|-host] DEST[/len]
//         [GATEWAY | -interface IF] [-ifscope IF] [-netmask M] [-reject] [-blackhole]
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ip_address.h"

namespace trelm::standin {

inline constexpr int kExitUsage = 64;   // EX_USAGE
inline constexpr int kExitNoHost = 68;  // EX_NOHOST, the bad-address exit

inline const char kRouteUsage[] = "usage: route [-dnqtv] command [[modifiers] args]";

struct RouteRequest {
  std::string verb;  // "add", "delete", "change", "get"
  bool quiet = false;
  bool ipv6 = false;
  bool host = false;             // a host route (printed "host"), else a net route
  IpPrefix destination;
  std::string destination_text;  // as printed: "default", "10.99.0.0"
  std::string gateway;           // an address, or an interface name with -interface
  bool gateway_is_interface = false;
  std::string ifscope;           // macOS name
  bool reject = false;
  bool blackhole = false;
  // -hopcount: the route's hop count, which this stand-in keeps as the Linux route's metric.
  std::optional<long> hopcount;
};

// Why the arguments were refused, worded and numbered as route does.
struct RouteArgsError {
  std::string message;  // "route: bad address: x" or the usage line
  int exit_code = kExitUsage;
};

// Parses everything after the program name.
std::expected<RouteRequest, RouteArgsError> ParseRouteArgs(const std::vector<std::string>& args);

}  // namespace trelm::standin
