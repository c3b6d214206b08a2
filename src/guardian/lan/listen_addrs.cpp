/*
 * Turns the system's interface list into the IPv4 addresses to listen on and the networks whose
 * peers are accepted. SystemIfaceAddrs reads the list through AddressOf and MaskBits, while
 * LanListenAddrs works on plain data passed in and asks the system nothing, so it can run on
 * made-up interfaces. Results keep the order in which the interfaces were given.
 */
#include "guardian/lan/listen_addrs.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "gateway/lan_cidrs.h"

namespace trelm::guardian::lan {
namespace {

template <class T>
void AppendOnce(std::vector<T>& list, T item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

// None for a null address, which getifaddrs may report, and for families other than IPv4 and IPv6,
// such as link-layer entries.
std::optional<base::IPAddr> AddressOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return base::IPAddr::From4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return base::IPAddr::From16(bytes);
  }
  return std::nullopt;
}

// The number of leading one bits of a mask address.
int MaskBits(const base::IPAddr& mask) {
  int bits = 0;
  for (const char byte : mask.AsSlice()) bits += std::popcount(static_cast<uint8_t>(byte));
  return bits;
}

}  // namespace

ListenPlan LanListenAddrs(const std::vector<IfaceAddr>& addrs, const std::vector<std::string>& configured) {
  std::vector<std::string> entries = configured;
  // The bridges are a fallback for an empty list only. If entries are configured but none parses
  // as IPv4, networks stays empty and so does the plan.
  if (entries.empty()) {
    std::vector<gateway::IfaceCIDR> candidates;
    for (const auto& addr : addrs) candidates.push_back({.Name = addr.Name, .CIDR = addr.Prefix.String()});
    entries = gateway::SelectLANCIDRs(candidates);
  }
  std::vector<base::IPPrefix> networks;
  for (const auto& entry : entries) {
    auto prefix = base::ParsePrefix(base::TrimSpace(entry));
    if (prefix && prefix->Addr().Is4()) networks.push_back(prefix->Masked());
  }
  ListenPlan plan;
  for (const auto& iface : addrs) {
    const base::IPAddr addr = iface.Prefix.Addr().Unmap();
    if (!addr.Is4() || addr.IsLoopback() || addr.IsUnspecified()) continue;
    if (std::ranges::find(plan.listen, addr) != plan.listen.end()) continue;
    const auto network = std::ranges::find_if(networks, [&](const base::IPPrefix& n) { return n.Contains(addr); });
    if (network == networks.end()) continue;
    plan.listen.push_back(addr);
    AppendOnce(plan.clients, *network);
  }
  return plan;
}

std::vector<IfaceAddr> SystemIfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<IfaceAddr> addrs;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if ((ifa->ifa_flags & IFF_UP) == 0) continue;
    const auto addr = AddressOf(ifa->ifa_addr);
    const auto mask = AddressOf(ifa->ifa_netmask);
    if (!addr || !mask || addr->Is4() != mask->Is4()) continue;
    // Name becomes a std::string of its own, so nothing in addrs points into the list once
    // freeifaddrs has released it.
    addrs.push_back({.Name = ifa->ifa_name, .Prefix = base::IPPrefix(*addr, MaskBits(*mask))});
  }
  freeifaddrs(list);
  return addrs;
}

}  // namespace trelm::guardian::lan
