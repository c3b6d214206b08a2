/*
 * Checks the small functions that give the macOS view of a Linux host: utun family numbers,
 * interface names, binding a socket to an interface, and process ownership. Where the running
 * system can answer independently (if_nametoindex, getsockopt, geteuid, getppid), its answer is
 * the expected value; elsewhere literals are.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/interface_names.h"
#include "platform/socket_list.h"
#include "platform/socket_options.h"
#include "platform/utun.h"

namespace trelm::platform {
namespace {

// Only the upper four bits of the first byte count: 0x45 gives 4, 0x60 gives 6, and 0x15 gives 1,
// which has no family and so yields 0.
TEST(UtunFamilyTest, ComesFromTheIpVersion) {
  const std::vector<std::uint8_t> v4 = {0x45, 0, 0, 20};
  const std::vector<std::uint8_t> v6 = {0x60, 0, 0, 0};
  const std::vector<std::uint8_t> other = {0x15};
  EXPECT_EQ(UtunFamilyFor(v4), kUtunFamilyInet);
  EXPECT_EQ(UtunFamilyFor(v6), kUtunFamilyInet6);
  EXPECT_EQ(UtunFamilyFor(other), 0u);
  EXPECT_EQ(UtunFamilyFor({}), 0u);
  EXPECT_EQ(kUtunFamilyInet6, 30u) << "macOS's AF_INET6, not Linux's";
}

TEST(InterfaceNamesTest, LoopbackIsLo0OnTheMacSide) {
  EXPECT_EQ(MacInterfaceName("lo"), "lo0");
  EXPECT_EQ(LinuxInterfaceName("lo0"), "lo");
  EXPECT_EQ(MacInterfaceName("utun3"), "utun3");
  EXPECT_EQ(LinuxInterfaceName("en0"), "en0");
}

TEST(SocketOptionsTest, LooksUpAndBindsToAnInterface) {
  auto index = InterfaceIndex("lo0");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, ::if_nametoindex("lo"));
  auto name = InterfaceName(*index);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "lo0");

  auto missing = InterfaceIndex("nosuch0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoSuchInterface));
  EXPECT_EQ(missing.error().message(), "route ip+net: no such network interface");

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(BindSocketToInterface(fd, *index, false));
  // Asks the kernel which interface the socket is bound to, so a bind that reports success without
  // taking effect still fails the test.
  int bound = 0;
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &length), 0);
  EXPECT_EQ(static_cast<unsigned>(bound), *index);
  ::close(fd);
}

TEST(ProcessRecordTest, EffectiveUserAndParentOfARunningProcess) {
  auto uid = ReadEffectiveUID(::getpid());
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_EQ(ReadParentPID(::getpid()).value_or(-1), ::getppid());
  // Zero and negative PIDs must fail rather than resolve to some process.
  EXPECT_FALSE(ReadEffectiveUID(0));
  EXPECT_FALSE(ReadEffectiveUID(-5));
}

}  // namespace
}  // namespace trelm::platform
