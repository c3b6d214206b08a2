/*
 * Prints Linux routes as the macOS netstat -r table. Netstat checks the arguments, reads the
 * routing state of each wanted family and passes it to FormatRoutingTable, which filters the
 * routes and builds one line per route from the destination, gateway and flag helpers. The text is
 * gathered in one string and written at the end, so a family that cannot be read leaves no partial
 * table on stdout.
 */
#include "netstat.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "platform/interface_names.h"
#include "scoped_table.h"

namespace trelm::standin {
namespace {

// Leaves out types such as "local" and "broadcast". Outside the main table a route is shown if its
// table number is above kScopedTableBase; atoi turns a table name such as "local" into 0 for that
// comparison.
bool Shown(const LinuxRoute& route) {
  if (route.type != "unicast" && route.type != "unreachable" && route.type != "blackhole" &&
      route.type != "prohibit") {
    return false;
  }
  if (route.table == "main") return true;
  const int table = std::atoi(route.table.c_str());
  return table > kScopedTableBase;
}

std::string Flags(const LinuxRoute& route) {
  std::string flags = "U";
  if (!route.gateway.empty()) flags += "G";
  if (route.destination.IsHost()) flags += "H";
  if (route.type == "unreachable" || route.type == "prohibit") flags += "R";
  if (route.type == "blackhole") flags += "B";
  // A route with any other protocol, or with none recorded, counts as static and gets S.
  const bool learned = route.protocol == "kernel" || route.protocol == "ra" ||
                       route.protocol == "dhcp";
  if (!learned) flags += "S";
  if (route.gateway.empty() && route.type == "unicast" && !route.destination.IsHost()) {
    flags += "C";
  }
  if (route.table != "main") flags += "I";
  return flags;
}

std::string Gateway(const LinuxRoute& route, const std::vector<LinuxLink>& links) {
  if (!route.gateway.empty()) return route.gateway;
  // Routes that reject or drop packets have no next hop, so the family's loopback address fills
  // the column.
  if (route.type != "unicast") return route.destination.address.ipv6 ? "::1" : "127.0.0.1";
  const LinuxLink* link = FindLink(links, route.device);
  // An index of 0 appears when the route's device is not among the links.
  return "link#" + std::to_string(link != nullptr ? link->index : 0);
}

}  // namespace

std::string NetstatDestination(const IpPrefix& destination) {
  if (destination.length == 0) return "default";
  if (destination.address.ipv6) {
    return FormatIpAddress(destination.address) + "/" + std::to_string(destination.length);
  }
  // macOS writes a network by its address class, whatever the mask: the class's network
  // octets, then each further octet up to the last non-zero one ("128.0/1", "10.0.1/24"),
  // and "/len" unless the mask is the class's own ("10", "169.254", "192.168.1").
  const auto& bytes = destination.address.bytes;
  const int class_octets = bytes[0] < 128 ? 1 : bytes[0] < 192 ? 2 : 3;
  int shown = 4;
  while (shown > class_octets && bytes[shown - 1] == 0) --shown;
  std::vector<std::string> octets;
  for (int i = 0; i < shown; ++i) octets.push_back(std::to_string(bytes[i]));
  std::string text = base::JoinStrings(octets, ".");
  if (destination.length != class_octets * 8) text += "/" + std::to_string(destination.length);
  return text;
}

std::string FormatRoutingTable(const std::vector<LinuxRoute>& routes,
                               const std::vector<LinuxLink>& links, bool ipv6) {
  std::string out = ipv6 ? "Internet6:\n" : "Internet:\n";
  out += fmt::format("{:<18} {:<18} {:<18} {:>6} {:>6}\n", "Destination", "Gateway", "Flags",
                     "Netif", "Expire");
  for (const auto& route : routes) {
    if (!Shown(route)) continue;
    // Unreachable and blackhole routes have no device; they are listed under the loopback
    // interface.
    const std::string device = route.device.empty() ? std::string("lo") : route.device;
    out += fmt::format("{:<18} {:<18} {:<18} {:>6} {:>6}\n",
                       NetstatDestination(route.destination), Gateway(route, links), Flags(route),
                       platform::MacInterfaceName(device), "");
  }
  return out;
}

int Netstat(const std::vector<std::string>& args) {
  bool routes_wanted = false;
  std::string family;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-f" && i + 1 < args.size()) {
      family = args[++i];
    } else if (arg.size() > 1 && arg[0] == '-' &&
               arg.find_first_not_of("rn", 1) == std::string::npos) {
      routes_wanted = routes_wanted || arg.find('r') != std::string::npos;
    } else {
      // Clearing the flag sends any unknown argument to the refusal below, even after a valid -rn;
      // a final -f without a value ends here too.
      routes_wanted = false;
      break;
    }
  }
  if (!routes_wanted || (!family.empty() && family != "inet" && family != "inet6")) {
    std::fprintf(stderr, "macos-standin: unsupported netstat arguments: %s\n",
                 base::JoinStrings(args, " ").c_str());
    return 2;
  }
  std::string out = "Routing tables\n";
  for (const bool ipv6 : {false, true}) {
    // Without -f both families are printed, IPv4 first; with "inet6" the IPv4 pass is skipped, and
    // with "inet" the IPv6 one.
    if (!family.empty() && (family == "inet6") != ipv6) continue;
    auto state = ReadRoutingState(ipv6);
    if (!state) {
      std::fprintf(stderr, "netstat: %s\n", state.error().message().c_str());
      return 1;
    }
    out += "\n" + FormatRoutingTable(state->routes, state->links, ipv6);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace trelm::standin
