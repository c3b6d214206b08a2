/*
 * Checks LanListenAddrs against a table of made-up interfaces, and SystemIfaceAddrs against the
 * machine that runs the test. Addrs builds the inputs from text, and Texts turns the resulting
 * addresses and networks back into text, so a failed comparison prints readable values.
 */
#include "guardian/lan/listen_addrs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::guardian::lan {
namespace {

std::vector<IfaceAddr> Addrs(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::vector<IfaceAddr> addrs;
  // The parse result is dereferenced unchecked, so each prefix in the table must be well formed.
  for (const auto& [name, prefix] : items) addrs.push_back({.Name = name, .Prefix = *base::ParsePrefix(prefix)});
  return addrs;
}

// Needs nothing but String() of its items, so it serves both the listen addresses and the client
// prefixes.
std::vector<std::string> Texts(const auto& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(item.String());
  return texts;
}

TEST(LanListenAddrsTest, ListensOnTheInterfaceAddressesInsideTheLANNetworks) {
  // The expected vectors are compared element by element, so their order matters: listen follows
  // the interfaces, and clients follows the first address that fell in each network.
  const struct {
    const char* what;
    std::vector<IfaceAddr> addrs;
    std::vector<std::string> configured;
    std::vector<std::string> listen;
    std::vector<std::string> clients;
  } cases[] = {
      {"configured network, unmasked, IPv6 entry ignored",
       Addrs({{"en0", "192.168.8.1/24"}, {"en1", "192.168.9.1/24"}, {"en0", "fd00::1/64"}}),
       {" 192.168.8.1/24 ", "fd00::/64", "junk"},
       {"192.168.8.1"},
       {"192.168.8.0/24"}},
      {"two addresses of one network, an address in two networks taken once with the first",
       Addrs({{"br-lan", "10.1.2.3/24"}, {"br-lan", "10.1.2.4/24"}, {"br-lan", "10.1.2.3/24"}}),
       {"10.1.0.0/16", "10.1.2.0/24"},
       {"10.1.2.3", "10.1.2.4"},
       {"10.1.0.0/16"}},
      {"loopback, unspecified and mapped addresses",
       Addrs({{"lo", "127.0.0.1/8"}, {"x", "0.0.0.0/0"}, {"y", "::ffff:10.5.5.5/120"}}),
       {"0.0.0.0/0"},
       {"10.5.5.5"},
       {"0.0.0.0/0"}},
      {"no configured network: the bridges' private networks",
       Addrs({{"eth0", "192.168.1.5/24"}, {"br-lan", "192.168.8.1/24"}}),
       {},
       {"192.168.8.1"},
       {"192.168.8.0/24"}},
      {"no configured network and no bridge: nothing", Addrs({{"eth0", "192.168.1.5/24"}}), {}, {}, {}},
  };
  for (const auto& c : cases) {
    const ListenPlan plan = LanListenAddrs(c.addrs, c.configured);
    // The case's description is appended to a failure, since the cases share one test body.
    EXPECT_EQ(Texts(plan.listen), c.listen) << c.what;
    EXPECT_EQ(Texts(plan.clients), c.clients) << c.what;
  }
}

TEST(SystemIfaceAddrsTest, ListsLoopbackWithItsMask) {
  const auto addrs = SystemIfaceAddrs();
  EXPECT_TRUE(std::ranges::any_of(addrs, [](const IfaceAddr& a) { return a.Prefix.String() == "127.0.0.1/8"; }));
}

}  // namespace
}  // namespace trelm::guardian::lan
