/*
 * Answers `route get` by picking one route from the Linux tables and printing it in macOS's
 * layout. RouteGet reads the routes and links, resolves an -ifscope interface to its index, and
 * passes both on: SelectRoute decides which tables count and BestInTable compares the candidates,
 * then FormatRouteGet writes the reply. Linux interface names are used for matching and link
 * lookups, and macOS names only appear in the output. Selection and formatting work on the values
 * passed to them, so they can run on fixed data without a live routing table.
 */
#include "route_get.h"

#include <cstdio>
#include <iterator>

#include "platform/interface_names.h"
#include "scoped_table.h"

namespace trelm::standin {
namespace {

// macOS route flag bits, in the order route prints them.
enum RouteFlag : unsigned {
  // Each flag has its own bit, so FlagsOf can combine them: a static default route through a
  // gateway is 0x1 | 0x2 | 0x40 | 0x800 | 0x10000 = 0x10843.
  kUp = 1u << 0,
  kGateway = 1u << 1,
  kHost = 1u << 2,
  kReject = 1u << 3,
  kDone = 1u << 6,
  kCloning = 1u << 8,
  kStatic = 1u << 11,
  kBlackhole = 1u << 12,
  kPrCloning = 1u << 16,
  kLocal = 1u << 21,
  kIfScope = 1u << 24,
};

// FlagsText walks this table from the top, so the order here is the printed order, and a bit
// without an entry would be missing from the text.
constexpr std::pair<unsigned, const char*> kFlagNames[] = {
    {kUp, "UP"},         {kGateway, "GATEWAY"},     {kHost, "HOST"},
    {kReject, "REJECT"}, {kDone, "DONE"},           {kCloning, "CLONING"},
    {kStatic, "STATIC"}, {kBlackhole, "BLACKHOLE"}, {kPrCloning, "PRCLONING"},
    {kLocal, "LOCAL"},   {kIfScope, "IFSCOPE"},
};

// Other types, such as broadcast and multicast, are passed over, so they can't win a lookup by a
// long prefix.
bool Selectable(const LinuxRoute& route) {
  return route.type == "unicast" || route.type == "local" || route.type == "unreachable" ||
         route.type == "blackhole" || route.type == "prohibit";
}

bool IsReject(const LinuxRoute& route) {
  return route.type == "unreachable" || route.type == "prohibit";
}

// A longer prefix wins whatever the metrics are. With equal length and equal metric the strict
// comparison keeps the earlier route, so input order settles the last tie.
bool Better(const LinuxRoute& candidate, const LinuxRoute* best) {
  if (best == nullptr) return true;
  if (candidate.destination.length != best->destination.length) {
    return candidate.destination.length > best->destination.length;
  }
  return candidate.metric < best->metric;
}

// Returns a pointer into `routes`, or null when nothing matches, so the vector must outlive its
// use. An empty `device` means no limit by interface.
const LinuxRoute* BestInTable(const std::vector<LinuxRoute>& routes, const std::string& table,
                              const RouteRequest& request, const std::string& device) {
  const LinuxRoute* best = nullptr;
  const bool exact_default = request.destination_text == "default";
  for (const auto& route : routes) {
    if (route.table != table || !Selectable(route)) continue;
    // A scoped lookup thus drops reject and blackhole routes as well as routes through other
    // interfaces.
    if (!device.empty() && (route.device != device || route.type != "unicast")) continue;
    if (exact_default ? route.destination.length != 0
                      : !route.destination.Contains(request.destination.address)) {
      continue;
    }
    if (Better(route, best)) best = &route;
  }
  return best;
}

unsigned FlagsOf(const LinuxRoute& route) {
  unsigned flags = kUp | kDone;
  if (!route.gateway.empty()) flags |= kGateway;
  if (route.destination.IsHost()) flags |= kHost;
  if (IsReject(route)) flags |= kReject;
  if (route.type == "blackhole") flags |= kBlackhole;
  if (route.type == "local") flags |= kLocal;
  // A route with any other protocol, or none, counts as configured by hand and is marked STATIC,
  // unless it is a local one.
  const bool learned = route.protocol == "kernel" || route.protocol == "ra" ||
                       route.protocol == "dhcp";
  if (!learned && route.type != "local") flags |= kStatic;
  if (learned && route.gateway.empty() && !route.destination.IsHost()) flags |= kCloning;
  if (!route.gateway.empty() && !route.destination.IsHost()) flags |= kPrCloning;
  if (route.table != "main" && route.table != "local") flags |= kIfScope;
  return flags;
}

std::string FlagsText(unsigned flags) {
  std::string text = "<";
  for (const auto& [bit, name] : kFlagNames) {
    if ((flags & bit) == 0) continue;
    // The text is just "<" until the first name is added, so no comma precedes that one.
    if (text.size() > 1) text += ",";
    text += name;
  }
  return text + ">";
}

std::string GatewayText(const LinuxRoute& route) {
  auto gateway = ParseIpAddress(route.gateway);
  if (!gateway) return route.gateway;
  // A link-local address is only meaningful on one link, so the zone has to name it: fe80::1
  // through en0 prints as fe80::1%en0.
  if (gateway->IsLinkLocal() && gateway->ipv6) {
    gateway->zone = platform::MacInterfaceName(route.device);
  }
  return FormatIpAddress(*gateway);
}

// Blackhole and reject routes have no device on Linux; macOS keeps them on the loopback.
std::string DeviceOf(const LinuxRoute& route) {
  return route.device.empty() ? std::string("lo") : route.device;
}

}  // namespace

std::optional<LinuxRoute> SelectRoute(const std::vector<LinuxRoute>& routes,
                                      const RouteRequest& request, int scope_index) {
  std::vector<std::string> tables;
  std::string device;
  if (request.ifscope.empty()) {
    // The order is a priority: a match in local ends the search even if main has a longer prefix.
    tables = {"local", "main"};
  } else {
    // A scoped lookup sees the interface's own routes only: without a scoped route it is
    // "not in table", however the main table would route the address.
    tables = {ScopedTableName(scope_index)};
    device = platform::LinuxInterfaceName(request.ifscope);
  }
  for (const auto& table : tables) {
    if (const LinuxRoute* best = BestInTable(routes, table, request, device)) return *best;
  }
  return std::nullopt;
}

std::string FormatRouteGet(const RouteRequest& request, const LinuxRoute& route,
                           const std::vector<LinuxLink>& links) {
  std::string out;
  // Keys are right-aligned to 11 columns, the length of "destination", so that the colons line up.
  auto line = [&out](std::string_view key, std::string_view value) {
    out += fmt::format("{:>11}: {}\n", key, value);
  };
  const bool is_default = route.destination.length == 0;
  line("route to", request.destination_text == "default"
                       ? std::string("default")
                       : FormatIpAddress(request.destination.address));
  line("destination", is_default ? std::string("default")
                                 : FormatIpAddress(route.destination.address));
  if (!route.destination.IsHost()) {
    line("mask", is_default ? std::string("default")
                            : MaskText(route.destination.address.ipv6, route.destination.length));
  }
  const unsigned flags = FlagsOf(route);
  const std::string device = DeviceOf(route);
  // A plain interface route gets no gateway line; a reject or blackhole route without a gateway
  // shows the loopback address of its family.
  if (flags & kGateway) {
    line("gateway", GatewayText(route));
  } else if (flags & (kReject | kBlackhole)) {
    line("gateway", route.destination.address.ipv6 ? "::1" : "127.0.0.1");
  }
  line("interface", platform::MacInterfaceName(device));
  line("flags", FlagsText(flags));
  const LinuxLink* link = FindLink(links, device);
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  // An IPv4 route's Linux metric stands for its hop count, which `route add -hopcount` sets
  // (IPv6 routes carry the kernel's own preference metrics, which macOS has no word for).
  const long hopcount = route.destination.address.ipv6 ? 0 : route.metric;
  // The values follow the heading's columns, with the hop count sixth and the MTU seventh. An
  // unknown link gives an MTU of 0.
  const long metrics[] = {0, 0, 0, 0, 0, hopcount, link != nullptr ? link->mtu : 0, 0};
  for (std::size_t i = 0; i < std::size(metrics); ++i) {
    out += fmt::format("{:>8}{}", metrics[i], i + 1 < std::size(metrics) ? "  " : " \n");
  }
  return out;
}

int RouteGet(const RouteRequest& request) {
  auto state = ReadRoutingState(request.ipv6);
  if (!state) {
    std::fprintf(stderr, "route: %s\n", state.error().message().c_str());
    return 1;
  }
  int scope_index = 0;
  if (!request.ifscope.empty()) {
    // Resolved before the lookup, so an unknown interface ends with kExitNoHost and not with the
    // "not in table" status of 1.
    const LinuxLink* scope = FindLink(state->links, platform::LinuxInterfaceName(request.ifscope));
    if (scope == nullptr) {
      std::fprintf(stderr, "route: bad address: %s\n", request.ifscope.c_str());
      return kExitNoHost;
    }
    scope_index = scope->index;
  }
  const auto route = SelectRoute(state->routes, request, scope_index);
  if (!route) {
    std::fprintf(stderr, "%s\n", kNotInTable);
    return 1;
  }
  const std::string reply = FormatRouteGet(request, *route, state->links);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}

}  // namespace trelm::standin
