/*
 * Reorders a socket list so that sockets bound to a utun device's address come after the rest.
 * UtunAddresses copies those addresses out of the system's interface list, and PutUtunSocketsLast
 * compares them with what LocalAddress makes of each socket.
 */
#include "platform/linux/socket_order.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "base/defer.h"

namespace trelm::platform::detail {

base::IPAddr LocalAddress(const KernelSocket& socket) {
  if (!socket.v6) {
    std::array<std::uint8_t, 4> v4{};
    std::memcpy(v4.data(), socket.local.data(), v4.size());
    return base::IPAddr::From4(v4);
  }
  return base::IPAddr::From16(socket.local).Unmap();
}

void PutUtunSocketsLast(std::vector<KernelSocket>& sockets, const std::vector<base::IPAddr>& utun) {
  if (utun.empty()) return;
  // The predicate is true for sockets to put first, those not on a utun address; a plain
  // std::partition could shuffle either group.
  std::stable_partition(sockets.begin(), sockets.end(), [&utun](const KernelSocket& socket) {
    return std::find(utun.begin(), utun.end(), LocalAddress(socket)) == utun.end();
  });
}

std::vector<base::IPAddr> UtunAddresses() {
  std::vector<base::IPAddr> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  base::Defer free_list([list] { ::freeifaddrs(list); });
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must precede the family
    // checks.
    if (entry->ifa_addr == nullptr || !std::string_view(entry->ifa_name).starts_with("utun")) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> v4{};
      std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, v4.size());
      addresses.push_back(base::IPAddr::From4(v4));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> v6{};
      std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, v6.size());
      addresses.push_back(base::IPAddr::From16(v6));
    }
  }
  return addresses;
}

}  // namespace trelm::platform::detail
