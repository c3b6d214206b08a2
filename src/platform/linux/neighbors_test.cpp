#include "platform/neighbors.h"

#include <gtest/gtest.h>

namespace trelm::platform {
namespace {

constexpr char kTable[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.7.22     0x1         0x2         0A:BB:cc:dd:ee:01     *        br-lan\n"
    "192.168.7.23     0x1         0x0         00:00:00:00:00:00     *        br-lan\n"
    "192.168.7.24     0x1         0x6         0a:bb:cc:dd:ee:02     *        br-lan\n"
    "192.168.7.25     0x1         zz          0a:bb:cc:dd:ee:03     *        br-lan\n";

TEST(NeighborsTest, OnlyACompleteEntryNamesAHost) {
  const struct {
    const char* ip;
    std::optional<std::string> want;
  } cases[] = {
      {"192.168.7.22", "0a:bb:cc:dd:ee:01"},  // lower case
      {"192.168.7.23", std::nullopt},         // incomplete: still resolving
      {"192.168.7.24", "0a:bb:cc:dd:ee:02"},  // complete and permanent
      {"192.168.7.25", std::nullopt},         // unreadable flags
      {"192.168.7.2", std::nullopt},          // a prefix of another address is not it
      {"IP", std::nullopt},                   // the header
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(detail::HardwareAddressIn(kTable, c.ip), c.want);
  }
}

}  // namespace
}  // namespace trelm::platform
