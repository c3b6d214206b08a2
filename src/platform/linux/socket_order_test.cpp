/*
 * Checks LocalAddress for plain IPv4, mapped and true IPv6 sockets, then the order
 * PutUtunSocketsLast leaves. V4 and V6 build sockets whose inode serves as a label, and Inodes
 * reduces a list to those labels, so an expected order is a short row of numbers.
 */
#include "platform/linux/socket_order.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace trelm::platform::detail {
namespace {

KernelSocket V4(std::array<std::uint8_t, 4> local, std::uint16_t port, std::uint32_t inode) {
  // The port goes in with htons because the field holds network byte order.
  KernelSocket socket{.local_port_be = htons(port), .inode = inode};
  // Only the first four bytes of the address are filled, the ones LocalAddress reads when v6 is
  // not set.
  std::copy(local.begin(), local.end(), socket.local.begin());
  return socket;
}

KernelSocket V6(std::array<std::uint8_t, 16> local, std::uint16_t port, std::uint32_t inode) {
  return {.v6 = true, .local_port_be = htons(port), .local = local, .inode = inode};
}

std::vector<std::uint32_t> Inodes(const std::vector<KernelSocket>& sockets) {
  std::vector<std::uint32_t> inodes;
  for (const KernelSocket& socket : sockets) inodes.push_back(socket.inode);
  return inodes;
}

TEST(SocketOrder, TheLocalAddressOfEachFamily) {
  EXPECT_EQ(LocalAddress(V4({198, 18, 0, 1}, 80, 1)), base::IPAddr::From4({198, 18, 0, 1}));
  EXPECT_EQ(LocalAddress(V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 1}, 80, 1)),
            base::IPAddr::From4({198, 18, 0, 1}));
  const std::array<std::uint8_t, 16> v6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(LocalAddress(V6(v6, 80, 1)), base::IPAddr::From16(v6));
}

// Two connections sharing local port 40000: the one on the utun address is the later one, so
// a reader keyed by port finds the application whose flow came through the tunnel.
TEST(SocketOrder, SocketsOnAUtunAddressGoLastInTheirOrder) {
  const std::vector<base::IPAddr> utun = {base::IPAddr::From4({198, 18, 0, 1})};
  // The same utun address in mapped form. In the second case it puts inode 3 in the utun group
  // with inode 1, so 2 and 4 move ahead and the result is 2, 4, 1, 3.
  const std::array<std::uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 1};
  const struct {
    const char* name;
    std::vector<KernelSocket> sockets;
    std::vector<base::IPAddr> utun;
    std::vector<std::uint32_t> order;
  } cases[] = {
      {"a tunnelled socket before a loopback one on its port",
       {V4({198, 18, 0, 1}, 40000, 1), V4({127, 0, 0, 1}, 40000, 2)}, utun, {2, 1}},
      {"both groups keep their order",
       {V4({198, 18, 0, 1}, 40000, 1), V4({10, 0, 0, 1}, 1, 2), V6(mapped, 40002, 3), V4({127, 0, 0, 1}, 2, 4)},
       utun, {2, 4, 1, 3}},
      {"no utun device: as the kernel listed them",
       {V4({198, 18, 0, 1}, 40000, 1), V4({127, 0, 0, 1}, 40000, 2)}, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and the function reorders in place, so each works on a copy.
    std::vector<KernelSocket> sockets = c.sockets;
    PutUtunSocketsLast(sockets, c.utun);
    EXPECT_EQ(Inodes(sockets), c.order);
  }
}

}  // namespace
}  // namespace trelm::platform::detail
