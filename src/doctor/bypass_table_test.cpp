/*
 * Checks a fixed routing table against lists of recorded routes: which lines count, which are
 * stale, and what happens without a gateway. The table mixes shortened networks, host routes, link
 * routes and a loopback route.
 */
#include "doctor/bypass_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::doctor {
namespace {

using ::testing::ElementsAre;

// "netstat -rn -f inet" as macOS prints it.
constexpr std::string_view kTable =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "10                 192.168.1.1        UGSc                  en0       \n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "192.168.1          link#6             UCS                   en0      !\n"
    "198.51.100.7/32    10.0.0.1           UGSc                  en0       \n"
    "203.0.113.5/32     192.168.1.1        UGSc                  en0       \n"
    "203.0.113.9/32     link#6             UCS                   en0       \n"
    "192.0.2.9/32       127.0.0.1          UGSc                  lo0       \n";

TEST(BypassRoutesFromTable, CountsRecordedRoutesAndNamesTheStaleOnes) {
  BypassRoutesFact fact = BypassRoutesFromTable(
      kTable, {"203.0.113.5/32", "198.51.100.7/32", "192.0.2.9/32", "203.0.113.9/32", "10.0.0.0/8", "100.64.0.0/10"},
      "192.168.1.1");
  EXPECT_EQ(fact.Err, "");
  EXPECT_EQ(fact.Gateway, "192.168.1.1");
  // The link# route has no IP gateway; 100.64/10 is not in the table.
  EXPECT_EQ(fact.Count, 4);
  // Stale lines count as well, so these two are among the four. They are listed in table order.
  EXPECT_THAT(fact.Stale, ElementsAre("198.51.100.7/32 via 10.0.0.1", "192.0.2.9/32 via 127.0.0.1"));
}

TEST(BypassRoutesFromTable, WithoutTodaysGatewayOnlyTellsSo) {
  // The entry is in the table, yet Count stays 0: without a gateway to compare with, the table is
  // not read.
  BypassRoutesFact fact = BypassRoutesFromTable(kTable, {"203.0.113.5/32"}, "");
  EXPECT_EQ(fact, (BypassRoutesFact{.Err = "today's default gateway is unknown", .Gateway = "", .Count = 0, .Stale = {}}));
}

}  // namespace
}  // namespace trelm::doctor
