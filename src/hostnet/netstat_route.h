// A route line of `netstat -rn -f inet` output, as the Core's clean-up of stale server routes
// and the doctor's check of the bypass routes both read it.
#pragma once

#include <optional>
#include <string_view>

namespace trelm::hostnet {

// The first four columns of a table line; the views point into that line.
struct NetstatRoute {
  std::string_view destination;
  std::string_view gateway;
  std::string_view flags;
  std::string_view interface;
};

// The route of a line with at least four columns whose gateway is an IP address; nothing for
// any other line (headings, routes through a link or an interface).
std::optional<NetstatRoute> ParseNetstatGatewayRoute(std::string_view line);

// Up, through a gateway and static ("UGS"): a route that `route add` put there.
bool IsStaticGatewayRoute(const NetstatRoute& route);

// Through lo0, or through a gateway other than today's when today's is known (not empty).
bool ThroughStaleGateway(const NetstatRoute& route, std::string_view today);

}  // namespace trelm::hostnet
