/*
 * Converts between IP addresses with ports and the kernel's socket address structures. Ports go
 * through htons and ntohs, while address bytes are copied in the order they have. An IPv6 zone
 * becomes a scope id on the way in, and an interface name or number on the way out.
 */
#include "hostnet/socket_address.h"

#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>

#include "base/host_port.h"
#include "platform/socket_options.h"

namespace trelm::hostnet::detail {
namespace {

base::Result<std::uint32_t> ZoneIndex(const std::string& zone) {
  std::uint32_t index = 0;
  const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  // The whole zone must be a number to count as an index: "12" gives 12, while "4x" or a value
  // beyond 32 bits goes on to the lookup by name.
  if (ec == std::errc() && end == zone.data() + zone.size()) return index;
  auto named = platform::InterfaceIndex(zone);
  if (!named) return base::Fail(named.error());
  return *named;
}

}  // namespace

base::Result<SocketAddress> MakeSocketAddress(const base::IPAddr& ip, std::uint16_t port) {
  SocketAddress out;
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    const auto bytes = ip.As4();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    // The length is that of the family's own structure, not of the larger storage around it.
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  const auto bytes = ip.As16();
  std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  if (!ip.Zone().empty()) {
    auto index = ZoneIndex(ip.Zone());
    if (!index) return base::Fail(index.error());
    in6->sin6_scope_id = *index;
  }
  out.length = sizeof(sockaddr_in6);
  out.family = AF_INET6;
  return out;
}

std::string SocketAddressText(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return base::JoinHostPort(base::IPAddr::From4(bytes).String(),
                              std::to_string(ntohs(in->sin_port)));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    base::IPAddr ip = base::IPAddr::From16(bytes);
    if (in6->sin6_scope_id != 0) {
      auto name = platform::InterfaceName(in6->sin6_scope_id);
      // If the index has no name, its number is the zone, a form ZoneIndex can read back.
      ip = ip.WithZone(name ? *name : std::to_string(in6->sin6_scope_id));
    }
    return base::JoinHostPort(ip.String(), std::to_string(ntohs(in6->sin6_port)));
  }
  return {};
}

}  // namespace trelm::hostnet::detail
