/*
 * Splits a table line into its first four columns and judges the route by flag letters, interface
 * and gateway, on views that last only as long as the line.
 */
#include "hostnet/netstat_route.h"

#include <vector>

#include "base/ip_addr.h"
#include "base/strings.h"

namespace trelm::hostnet {

std::optional<NetstatRoute> ParseNetstatGatewayRoute(std::string_view line) {
  const std::vector<std::string_view> fields = base::Fields(line);
  if (fields.size() < 4 || !base::ParseAddr(fields[1])) return std::nullopt;
  return NetstatRoute{
      .destination = fields[0], .gateway = fields[1], .flags = fields[2], .interface = fields[3]};
}

bool IsStaticGatewayRoute(const NetstatRoute& route) {
  return route.flags.find('U') != std::string_view::npos &&
         route.flags.find('G') != std::string_view::npos &&
         route.flags.find('S') != std::string_view::npos;
}

bool ThroughStaleGateway(const NetstatRoute& route, std::string_view today) {
  // Gateways are compared as text, so two spellings of one address count as different.
  return route.interface == "lo0" || (!today.empty() && route.gateway != today);
}

}  // namespace trelm::hostnet
