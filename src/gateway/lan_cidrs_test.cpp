/*
 * Feeds lists of named interface addresses to the selection and compares the networks that come
 * out, including their order.
 */
#include "gateway/lan_cidrs.h"

#include <gtest/gtest.h>

namespace trelm::gateway {
namespace {

TEST(SelectLANCIDRsTest, BridgesWithPrivateIPv4NetworksOnceEach) {
  // "eth0" drops out for its name and "br-wan" for its public address, while "br-guest" lies in
  // the network already taken from "br-lan".
  EXPECT_EQ(SelectLANCIDRs({{"br-lan", "192.168.1.1/24"},
                            {"br-guest", "192.168.1.77/24"},
                            {"eth0", "192.168.1.2/24"},
                            {"br-wan", "203.0.113.2/24"}}),
            (std::vector<std::string>{"192.168.1.0/24"}));
  // The padded text is trimmed before parsing, and an address without a prefix length does not
  // count as a prefix.
  EXPECT_EQ(SelectLANCIDRs({{"br-iot", " 10.9.8.7/16 "},
                            {"br-v6", "fd00::1/64"},
                            {"br-mapped", "::ffff:192.168.5.1/120"},
                            {"br-bad", "192.168.5.1"},
                            {"br-lan", "172.16.3.1/12"}}),
            (std::vector<std::string>{"10.9.0.0/16", "172.16.0.0/12"}));
  EXPECT_EQ(SelectLANCIDRs({{"br-lan", "192.168.8.1/24"},
                            {"br-lan", "192.168.8.7/24"},
                            {"br-guest", "10.9.3.1/16"},
                            {"br-x", "172.16.4.1/12"},
                            {"br-y", "172.32.0.1/16"},
                            {"br-lan", "not an address"},
                            {"bridge0", "10.1.1.1/8"}}),
            (std::vector<std::string>{"192.168.8.0/24", "10.9.0.0/16", "172.16.0.0/12"}));
  EXPECT_TRUE(SelectLANCIDRs({}).empty());
}

}  // namespace
}  // namespace trelm::gateway
