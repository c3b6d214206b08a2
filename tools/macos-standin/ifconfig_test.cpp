/*
 * Checks both directions of the ifconfig translation without running `ip` or reading real
 * interfaces. Printing is tested from a JSON sample parsed by ParseLinks and compared with the
 * exact text, trailing spaces included. Setting is tested on the command lists, first with no
 * current interface given and then against a hand-built utun that already holds an address.
 */
#include "ifconfig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace trelm::standin {
namespace {

// `ip -j addr show` of a loopback, an Ethernet-like interface and a utun.
constexpr char kLinks[] = R"([
  {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":16384,"link_type":"loopback",
   "address":"00:00:00:00:00:00","addr_info":[
     {"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host","label":"lo"},
     {"family":"inet6","local":"::1","prefixlen":128,"scope":"host"}]},
  {"ifindex":4,"ifname":"en0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],"mtu":1500,
   "link_type":"ether","address":"02:fc:00:00:00:01","addr_info":[
     {"family":"inet","local":"192.168.1.23","prefixlen":24,"broadcast":"192.168.1.255","scope":"global"},
     {"family":"inet6","local":"fe80::fc:ff:fe00:1","prefixlen":64,"scope":"link"}]},
  {"ifindex":9,"ifname":"utun5","flags":["POINTOPOINT","MULTICAST","NOARP","UP","LOWER_UP"],"mtu":1380,
   "link_type":"none","addr_info":[
     {"family":"inet","local":"198.18.0.1","address":"198.18.0.1","prefixlen":16,"scope":"global"}]},
  {"ifindex":5,"ifname":"en1","flags":["BROADCAST","MULTICAST"],"mtu":1500,"link_type":"ether",
   "address":"02:fc:00:00:00:02","addr_info":[]}
])";

TEST(IfconfigTest, PrintsEachInterfaceInMacLayout) {
  const auto links = ParseLinks(nlohmann::json::parse(kLinks));
  ASSERT_TRUE(links);
  // Asserted rather than expected, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(links->size(), 4u);
  EXPECT_EQ(FormatInterface((*links)[0]),
            "lo0: flags=49<UP,LOOPBACK,RUNNING> mtu 16384\n"
            "\tinet 127.0.0.1 netmask 0xff000000\n"
            "\tinet6 ::1 prefixlen 128 \n");
  // The broadcast address appears here and not for lo, whose JSON has none.
  EXPECT_EQ(FormatInterface((*links)[1]),
            "en0: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
            "\tether 02:fc:00:00:00:01 \n"
            "\tinet 192.168.1.23 netmask 0xffffff00 broadcast 192.168.1.255\n"
            "\tinet6 fe80::fc:ff:fe00:1%en0 prefixlen 64 scopeid 0x4 \n"
            "\tstatus: active\n");
  // The sample has NOARP, but a link of type "none" leaves it out: the sum is 0x1 + 0x10 + 0x40 +
  // 0x8000 = 0x8051, and with NOARP it would be 0x80d1.
  EXPECT_EQ(FormatInterface((*links)[2]),
            "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
            "\tinet 198.18.0.1 --> 198.18.0.1 netmask 0xffff0000\n");
  // With neither UP nor LOWER_UP in the sample, both UP and RUNNING are missing, and the status
  // line turns to inactive.
  EXPECT_EQ(FormatInterface((*links)[3]),
            "en1: flags=8802<BROADCAST,SIMPLEX,MULTICAST> mtu 1500\n"
            "\tether 02:fc:00:00:00:02 \n"
            "\tstatus: inactive\n");
}

}  // namespace
}  // namespace trelm::standin

namespace trelm::standin {
namespace {

TEST(IfconfigTest, SetsTheAddressAsIpWould) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // joined commands; empty for refused forms
  };
  // The first two rows differ in the destination: one equal to the address yields a plain /32, a
  // different one yields the peer form. The lo0 row also shows the name being mapped to Linux's
  // lo. In the last row the address is fine and the trailing words alone cause the refusal.
  const std::vector<Case> cases = {
      {{"utun5", "inet", "10.8.0.1", "10.8.0.1", "up"},
       {"-4 addr flush dev utun5", "-4 addr add 10.8.0.1/32 dev utun5", "link set utun5 up"}},
      {{"utun5", "inet", "10.8.0.1", "10.8.0.2"},
       {"-4 addr flush dev utun5", "-4 addr add 10.8.0.1 peer 10.8.0.2/32 dev utun5"}},
      {{"lo0", "down"}, {"link set lo down"}},
      {{"utun5", "inet", "x", "up"}, {}},
      {{"utun5", "inet6", "fe80::1"}, {}},
      {{"utun5", "inet", "10.8.0.1", "mtu", "1500"}, {}},
  };
  for (const auto& c : cases) {
    // No current interface is passed, so HoldsOnly is false and the flush and add appear wherever
    // an address is set.
    const auto commands = IfconfigSetCommands(c.args);
    std::vector<std::string> joined;
    // A refused form gives nullopt, which becomes an empty list here and so equals an empty
    // `want`.
    for (const auto& command : commands.value_or(std::vector<std::vector<std::string>>{})) {
      std::string line;
      for (const auto& arg : command) line += (line.empty() ? "" : " ") + arg;
      joined.push_back(line);
    }
    EXPECT_EQ(joined, c.want) << c.args[0] << " " << c.args[1];
  }
}

// Setting the address a utun already has changes nothing: flushing it first would take the
// routes through the device (the capture halves) away with it.
TEST(IfconfigTest, TheAddressAlreadySetIsLeftAlone) {
  LinuxLink utun{.index = 7, .name = "utun5"};
  utun.addresses = {{.local = "10.8.0.1", .prefix_length = 32, .scope = "global"},
                    {.ipv6 = true, .local = "fe80::1", .prefix_length = 64, .scope = "link"}};
  auto same = IfconfigSetCommands({"utun5", "inet", "10.8.0.1", "10.8.0.1", "up"}, &utun);
  ASSERT_TRUE(same);
  // Only the "up" remains; a flush or an add here would mean the address was being replaced.
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0], (std::vector<std::string>{"link", "set", "utun5", "up"}));

  // Without "up", the two commands expected are exactly the flush and the add.
  auto other = IfconfigSetCommands({"utun5", "inet", "10.8.0.9", "10.8.0.9"}, &utun);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 2u);
  EXPECT_EQ((*other)[0][2], "flush");
  auto peered = IfconfigSetCommands({"utun5", "inet", "10.8.0.1", "10.8.0.2"}, &utun);
  ASSERT_TRUE(peered);
  EXPECT_EQ(peered->size(), 2u) << "a peer address is a different address";
}

}  // namespace
}  // namespace trelm::standin
