#include "netstat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace trelm::standin {
namespace {

TEST(NetstatTest, PrintsMainAndScopedRoutesInMacLayout) {
  const auto routes = ParseRoutes(nlohmann::json::parse(R"([
    {"type":"unicast","dst":"default","gateway":"10.200.0.1","dev":"veth0","protocol":"static","flags":[]},
    {"type":"unicast","dst":"default","gateway":"10.200.0.1","dev":"veth0","table":"1004","flags":[]},
    {"type":"unicast","dst":"10.200.0.0/24","dev":"veth0","protocol":"kernel","scope":"link","flags":[]},
    {"type":"unicast","dst":"1.2.3.4","gateway":"10.200.0.1","dev":"veth0","protocol":"static","flags":[]},
    {"type":"unicast","dst":"128.0.0.0/1","dev":"utun5","protocol":"static","flags":[]},
    {"type":"unreachable","dst":"172.16.0.0/12","protocol":"static","flags":[]},
    {"type":"local","dst":"10.200.0.2","dev":"veth0","table":"local","protocol":"kernel","flags":[]}
  ])"), false);
  const auto links = ParseLinks(nlohmann::json::parse(
      R"([{"ifindex":4,"ifname":"veth0","flags":["UP"],"mtu":1500,"link_type":"ether"}])"));
  ASSERT_TRUE(routes && links);
  EXPECT_EQ(FormatRoutingTable(*routes, *links, false),
            "Internet:\n"
            "Destination        Gateway            Flags               Netif Expire\n"
            "default            10.200.0.1         UGS                 veth0       \n"
            "default            10.200.0.1         UGSI                veth0       \n"
            "10.200.0           link#4             UC                  veth0       \n"
            "1.2.3.4/32         10.200.0.1         UGHS                veth0       \n"
            "128/1              link#0             USC                 utun5       \n"
            "172.16/12          127.0.0.1          URS                   lo0       \n");
}

}  // namespace
}  // namespace trelm::standin
