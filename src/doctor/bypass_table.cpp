#include "doctor/bypass_table.h"

#include <set>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "hostnet/netstat_route.h"

namespace trelm::doctor {
namespace {

// A record entry as netstat writes a destination: by its address class, the class's network
// octets and each further octet up to the last non-zero one, then "/len" unless the mask is
// the class's own ("10", "192.168.1", "203.0.113.5/32").
std::string TableForm(std::string_view entry) {
  auto prefix = base::ParsePrefix(base::TrimSpace(entry));
  if (!prefix || !prefix->Addr().Is4()) return std::string(base::TrimSpace(entry));
  const auto bytes = prefix->Masked().Addr().As4();
  const int class_octets = bytes[0] < 128 ? 1 : bytes[0] < 192 ? 2 : 3;
  int shown = 4;
  while (shown > class_octets && bytes[shown - 1] == 0) --shown;
  std::string text;
  for (int i = 0; i < shown; ++i) text += (i > 0 ? "." : "") + std::to_string(bytes[i]);
  if (prefix->Bits() != class_octets * 8) text += "/" + std::to_string(prefix->Bits());
  return text;
}

}  // namespace

BypassRoutesFact BypassRoutesFromTable(std::string_view table, const std::vector<std::string>& entries,
                                       std::string_view gateway) {
  BypassRoutesFact fact;
  if (gateway.empty()) {
    fact.Err = "today's default gateway is unknown";
    return fact;
  }
  fact.Gateway = std::string(gateway);
  std::set<std::string> wanted;
  for (const std::string& entry : entries) {
    wanted.insert(TableForm(entry));
    wanted.insert(std::string(base::TrimSpace(entry)));
  }
  for (std::string_view line : base::Split(table, "\n")) {
    const auto route = hostnet::ParseNetstatGatewayRoute(line);
    if (!route || !wanted.contains(std::string(route->destination))) continue;
    ++fact.Count;
    if (hostnet::ThroughStaleGateway(*route, gateway)) {
      fact.Stale.push_back(std::string(route->destination) + " via " + std::string(route->gateway));
    }
  }
  return fact;
}

}  // namespace trelm::doctor
