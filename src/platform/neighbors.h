// The link-layer address the kernel's neighbour table holds for a peer on a local network,
// so that every IP address one host answers for can be told apart from another host's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelm::platform {

// The peer's hardware address ("02:42:ac:11:00:02", lower case) when the neighbour table has a
// complete entry for that IPv4 address; none for other addresses, IPv6 ones included.
std::optional<std::string> NeighborHardwareAddress(std::string_view ipv4);

namespace detail {
// The same, read from the text of the table in the form of Linux's /proc/net/arp.
std::optional<std::string> HardwareAddressIn(std::string_view table, std::string_view ipv4);
}  // namespace detail

}  // namespace trelm::platform
