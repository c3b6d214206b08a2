// The macOS sources of the local facts.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "coreapi/client.h"
#include "guardianapi/client.h"
#include "hostnet/route_lookup.h"
#include "install/dns_takeover.h"
#include "leakserve/facts.h"
#include "overlay/tenant.h"
#include "platform/interface_names.h"
#include "platform/system_command.h"

namespace trelm::leakserve {
namespace {

// Used twice in ListDarwinRoutes: around both netstat runs together and again for each run.
constexpr auto kRoutesLimit = std::chrono::seconds(4);
constexpr auto kVPNListLimit = std::chrono::seconds(5);
constexpr auto kResolverListLimit = std::chrono::seconds(3);

// One netstat run: the value for its -f option, and the destination handed to the parser for that
// family's default route.
struct RouteFamily {
  std::string_view flag;
  std::string_view default_destination;
};
constexpr RouteFamily kRouteFamilies[] = {{"inet", "0.0.0.0/0"}, {"inet6", "::/0"}};

// Runs a system command and returns its standard output. Failing to run and exiting with a failure
// are both errors, and in the second case the output is dropped, so callers never parse the output
// of a failed command.
base::Result<std::string> RunStdout(const base::Context& ctx, std::string_view command, std::vector<std::string> args,
                                    std::chrono::seconds limit) {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  auto run = platform::RunSystemCommand(limited, command, std::move(args), platform::CommandStreams::kStdoutOnly);
  // Called before the result is examined, so the timer is released on the failure paths too.
  cancel();
  if (!run) return base::Fail(run.error());
  if (auto ended = run->Exit(); !ended) return base::Fail(ended.error());
  return std::move(run->output);
}

// Returns the name of the interface that carries the destination. "There is no route" has two
// forms, an error whose words say so and a route marked as reject, and both become ErrNoRoute.
// Other failures keep their own error, so a caller can tell an absent route from a lookup that did
// not work.
base::Result<std::string> LiveLookupRoute(const base::Context& ctx, std::string_view destination, bool ipv6) {
  auto route = hostnet::LookupRoute(ctx, destination, ipv6);
  if (!route) {
    if (detail::IsNoRouteError(route.error())) return base::Fail(ErrNoRoute);
    return base::Fail(route.error());
  }
  if (route->reject) return base::Fail(ErrNoRoute);
  return route->interface;
}

base::Error UnsupportedDNSError(std::string_view detail) {
  // A blank detail gets the sentence without its colon, which would otherwise end in nothing.
  if (base::TrimSpace(detail).empty()) return base::Error("本平台不支持 DNS 观测");
  return base::Errorf("本平台不支持 DNS 观测:{}", detail);
}

// A failed or late scutil run gives an empty list instead of an error, so LiveInspectDNS still
// succeeds and reports no servers.
std::vector<std::string> SCUtilDefaultResolvers(const base::Context& ctx) {
  auto text = RunStdout(ctx, "scutil", {"--dns"}, kResolverListLimit);
  if (!text) return {};
  return detail::ParseSCUtilDNS(*text);
}

// Asks the install module first and falls back to scutil only when the platform is supported but
// no servers are listed. An unsupported platform is an error, so it cannot be mistaken for a
// machine without resolvers.
base::Result<std::vector<std::string>> LiveInspectDNS(const base::Context& ctx) {
  auto outcome = install::InspectDNSContext(ctx, "");
  if (!outcome.result) return base::Fail(outcome.result.error());
  if (!outcome.status.Supported) return base::Fail(UnsupportedDNSError(outcome.status.Detail));
  if (!outcome.status.Servers.empty()) return outcome.status.Servers;
  return SCUtilDefaultResolvers(ctx);
}

// Combines two sources: the guardian for the protection state and UDP settings, the core for the
// TUN name and DNS state. The core is asked only if the guardian says it is reachable.
base::Result<TRELMRuntimeFacts> GuardianTunAndProtection(const base::Context& ctx) {
  guardianapi::Client guardian{std::string(guardianapi::kGuardianSocketPath)};
  auto status = guardian.GetStatus(ctx);
  if (!status) return base::Fail(status.error());
  // A core that is absent or unreachable is a valid state, not a failure: the protection state is
  // returned and the other fields keep their defaults.
  if (!status->Core || !status->Core->Reachable) return TRELMRuntimeFacts{.Protection = status->ProtectionState};
  auto runtime = coreapi::FetchRuntimeState(std::string(coreapi::kCoreSocketPath));
  // Here the core is known to be running, so a missing TUN name is reported as an error; returning
  // empty facts would look the same as a stopped core.
  if (!runtime) return base::Fail(base::Errorf("core is running but its TUN name could not be read: {}", runtime.error()));
  // DNSAddress is filled only while the core is listening for DNS; otherwise it is an empty
  // string.
  return TRELMRuntimeFacts{.TunInterface = runtime->TunName,
                           .Protection = status->ProtectionState,
                           .UDPMode = status->Core->UDPMode,
                           .UDPTransport = status->Core->UDPTransport,
                           .DNSAddress = runtime->DNSListening ? std::string(install::kDNSTakeoverAddress) : ""};
}

// Collects the IPv4 and IPv6 tables into one list, IPv4 first. One family may fail without
// spoiling the result; an error is returned only if neither gave an entry.
base::Result<std::vector<leakcheck::RouteEntry>> ListDarwinRoutes(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kRoutesLimit);
  std::vector<leakcheck::RouteEntry> entries;
  std::optional<base::Error> first_failure;
  for (const auto& family : kRouteFamilies) {
    auto table = RunStdout(ctx, "netstat", {"-rn", "-f", std::string(family.flag)}, kRoutesLimit);
    if (!table) {
      // Keeps the first error only. It is reported at the end if no entries were found, so it must
      // not stop the other family from being tried.
      if (!first_failure) first_failure = table.error();
      continue;
    }
    auto parsed = detail::ParseDarwinRoutes(*table, family.default_destination);
    entries.insert(entries.end(), parsed.begin(), parsed.end());
  }
  cancel();
  // Entries take precedence over a recorded failure, so a list can hold a single family with no
  // sign of it in the result.
  if (!entries.empty()) return entries;
  if (first_failure) return base::Fail(*first_failure);
  // Reached when both commands ran but nothing could be parsed; an empty list would wrongly read
  // as a machine without routes.
  return base::Fail(base::Error("netstat returned no routes this parser understood"));
}

// Unlike the resolver fallback, a failed scutil run is passed on as an error, so an empty list
// means that the command ran and no service was parsed.
base::Result<std::vector<leakcheck::VPNService>> ListDarwinVPNServices(const base::Context& ctx) {
  auto text = RunStdout(ctx, "scutil", {"--nc", "list"}, kVPNListLimit);
  if (!text) return base::Fail(text.error());
  return detail::ParseSCUtilNCList(*text);
}

// Every interface's entries in the system's order; nothing when they cannot be listed.
template <typename Visit>
bool EachInterfaceAddress(Visit visit) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  // An interface appears once for each of its addresses, so visitors see the same name repeatedly.
  // The entries are freed after the loop; a visitor must copy what it wants to keep.
  for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) visit(*at);
  ::freeifaddrs(list);
  return true;
}

// Converts an entry's address and netmask into a prefix. Entries without an address, or of a
// family other than IPv4 and IPv6 such as link-layer ones, give nothing. A missing netmask leaves
// the prefix length at 0.
std::optional<base::IPPrefix> AddressOf(const ifaddrs& entry) {
  if (entry.ifa_addr == nullptr) return std::nullopt;
  std::optional<base::IPAddr> addr;
  int bits = 0;
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    std::array<std::uint8_t, 4> b{};
    // Copies the four bytes as they lie in memory, in network order, so the first byte is the
    // first number of the dotted form.
    std::memcpy(b.data(), &in->sin_addr, 4);
    addr = base::IPAddr::From4(b);
    if (entry.ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask);
      bits = __builtin_popcount(mask->sin_addr.s_addr);
    }
  } else if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    addr = base::IPAddr::From16(b);
    if (entry.ifa_netmask != nullptr) {
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask);
      // Adds up the mask byte by byte: ffff:ffff:ffff:ffff:: has eight full bytes, which makes 8 *
      // 8 = 64.
      for (auto byte : mask->sin6_addr.s6_addr) bits += __builtin_popcount(byte);
    }
  }
  if (!addr) return std::nullopt;
  return base::IPPrefix(*addr, bits);
}

// Classifies each interface by its flags, including those without an IP address. If the interfaces
// cannot be listed, the map is empty.
std::map<std::string, leakcheck::InterfaceKind> ListInterfaceKinds() {
  std::map<std::string, leakcheck::InterfaceKind> kinds;
  const bool listed = EachInterfaceAddress([&](const ifaddrs& entry) {
    using enum leakcheck::InterfaceKind;
    const unsigned flags = entry.ifa_flags;
    // The first matching flag wins, so the order is part of the rule: loopback is tested before
    // point-to-point, and point-to-point before broadcast. An interface with none of the three is
    // unknown.
    const auto kind = (flags & IFF_LOOPBACK) ? InterfaceLoopback
                      : (flags & IFF_POINTOPOINT) ? InterfaceTunnel
                      : (flags & IFF_BROADCAST)   ? InterfacePhysical
                                                  : InterfaceUnknown;
    // Repeated entries of an interface write to the same key, so the map ends up with one kind per
    // name.
    kinds[platform::MacInterfaceName(entry.ifa_name)] = kind;
  });
  return listed ? kinds : std::map<std::string, leakcheck::InterfaceKind>{};
}

// Groups the prefixes by interface in the system's order. An interface without an IPv4 or IPv6
// address has no key here, though ListInterfaceKinds may still list it.
std::map<std::string, std::vector<std::string>> ListInterfaceAddrs() {
  std::map<std::string, std::vector<std::string>> addrs;
  EachInterfaceAddress([&](const ifaddrs& entry) {
    if (auto prefix = AddressOf(entry)) addrs[platform::MacInterfaceName(entry.ifa_name)].push_back(prefix->String());
  });
  return addrs;
}

// Gathers interface names and addresses in a single pass, lets overlay::Detect recognise the
// overlays from them, and returns only their names. A failed listing gives an empty result before
// any detection is tried.
std::vector<std::string> ListOverlayTenants() {
  overlay::Signals signals;
  const bool listed = EachInterfaceAddress([&](const ifaddrs& entry) {
    const std::string name = platform::MacInterfaceName(entry.ifa_name);
    // Compares with the last name only, which is enough when an interface's entries are adjacent:
    // en0, en0, utun3 gives two names. The order en0, utun3, en0 would give three.
    if (signals.InterfaceNames.empty() || signals.InterfaceNames.back() != name) signals.InterfaceNames.push_back(name);
    if (auto prefix = AddressOf(entry)) signals.Addresses.push_back(prefix->Addr());
  });
  if (!listed) return {};
  std::vector<std::string> names;
  for (const auto& tenant : overlay::Detect(signals)) names.push_back(tenant.Name);
  return names;
}

}  // namespace

namespace detail {

// The route command's own words may be the failure's text or, for a command that exited
// with a failure, the standard error kept as its cause.
bool IsNoRouteError(const base::Error& err) {
  // The phrases below are in lower case, so the message is lowered to match whatever its capitals.
  const std::string text = base::ToLower(err.message());
  for (std::string_view phrase : {"no route to host", "host is down", "not in table", "network is unreachable"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  // Searches the causes recursively, so a matching phrase at any depth is enough even when the
  // outer message says something else.
  for (const auto& cause : err.causes()) {
    if (IsNoRouteError(*cause)) return true;
  }
  return false;
}

}  // namespace detail

// Binds each fact to its live source on this machine. Designated initialisers must follow the
// order in which FactDeps declares its fields, so a new entry has to go in at the matching place.
FactDeps LiveFactDeps() {
  return FactDeps{.LookupRoute = LiveLookupRoute,
                  .InspectDNS = LiveInspectDNS,
                  .GuardianStatus = GuardianTunAndProtection,
                  .ListRoutes = ListDarwinRoutes,
                  .ListInterfaceKinds = ListInterfaceKinds,
                  .ListInterfaceAddrs = ListInterfaceAddrs,
                  .ListOverlays = ListOverlayTenants,
                  .ListVPNServices = ListDarwinVPNServices};
}

}  // namespace trelm::leakserve
