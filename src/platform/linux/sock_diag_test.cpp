#include "platform/linux/sock_diag.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

namespace trelm::platform::detail {
namespace {

TEST(SockDiagTest, AProtocolWithoutDiagnosticsIsAFailureNotAnEmptyTable) {
  for (std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
    auto sockets = DumpSockets(protocol);
    EXPECT_TRUE(sockets.has_value()) << int{protocol} << ": " << sockets.error().message();
  }
  // 253 is set aside for experiments: no kernel has socket diagnostics for it, as one
  // without the udp_diag module has none for UDP.
  auto missing = DumpSockets(253);
  ASSERT_FALSE(missing.has_value()) << "an empty table of " << missing->size() << " sockets";
  EXPECT_EQ(missing.error().message(), "sock_diag: the kernel has no socket diagnostics for protocol 253");
}

}  // namespace
}  // namespace trelm::platform::detail
