/*
 * Compares the generated commands with their full expected text, so a change of order, preference
 * number or table shows up as a difference. One test pins the default plan in both directions, the
 * other the bypass rules with mixed address families and a prefix for the gateway's own traffic.
 * No command is run, so the routing of the machine stays as it is.
 */
#include "gateway/route_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace trelm::gateway {
namespace {

std::vector<std::string> lines(const std::vector<Args>& lists) {
  std::vector<std::string> out;
  for (const auto& args : lists) out.push_back(base::JoinStrings(args, " "));
  return out;
}

RoutePlan defaults(std::vector<std::string> serverBypass, std::vector<std::string> userBypass,
                   std::vector<std::string> v6 = {"::1/128", "fe80::/10", "fc00::/7",
                                                  "ff00::/8"}) {
  return DefaultRoutePlan("trelm0", std::move(serverBypass), std::move(userBypass),
                          {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                           "100.64.0.0/10", "127.0.0.0/8"},
                          std::move(v6));
}

TEST(RoutePlanTest, InstallsAndTearsDownTheDefaultPlanInOrder) {
  const RoutePlan plan = defaults({"203.0.113.7/32"}, {});
  EXPECT_EQ(lines(plan.InstallArgs()), (std::vector<std::string>{
      "route add default dev trelm0 table 441 metric 1",
      "route add blackhole default table 441 metric 1000",
      "rule add pref 100 fwmark 0x162 table main",
      "rule add to 203.0.113.7/32 pref 6580 table main",
      "rule add to 10.0.0.0/8 pref 6590 table main",
      "rule add to 172.16.0.0/12 pref 6590 table main",
      "rule add to 192.168.0.0/16 pref 6590 table main",
      "rule add to 169.254.0.0/16 pref 6590 table main",
      "rule add to 100.64.0.0/10 pref 6589 table 52",
      "rule add to 100.64.0.0/10 pref 6590 table main",
      "rule add to 127.0.0.0/8 pref 6590 table main",
      "rule add pref 6600 table 441",
      "-6 rule add pref 100 fwmark 0x162 table main",
      "-6 rule add to ::1/128 pref 6590 table main",
      "-6 rule add to fe80::/10 pref 6590 table main",
      "-6 rule add to fc00::/7 pref 6590 table main",
      "-6 rule add to ff00::/8 pref 6590 table main",
      "-6 route add unreachable default table 441",
      "-6 rule add pref 6600 table 441",
  }));
  // Teardown is not the exact reverse of the install: the groups of rules come in reverse, but the
  // prefixes within a group keep their order.
  EXPECT_EQ(lines(plan.TeardownArgs()), (std::vector<std::string>{
      "rule del pref 6600 table 441",
      "rule del to 10.0.0.0/8 pref 6590 table main",
      "rule del to 172.16.0.0/12 pref 6590 table main",
      "rule del to 192.168.0.0/16 pref 6590 table main",
      "rule del to 169.254.0.0/16 pref 6590 table main",
      "rule del to 100.64.0.0/10 pref 6589 table 52",
      "rule del to 100.64.0.0/10 pref 6590 table main",
      "rule del to 127.0.0.0/8 pref 6590 table main",
      "rule del to 203.0.113.7/32 pref 6580 table main",
      "rule del pref 100 fwmark 0x162 table main",
      "route flush table 441",
      "-6 rule del pref 6600 table 441",
      "-6 rule del to ::1/128 pref 6590 table main",
      "-6 rule del to fe80::/10 pref 6590 table main",
      "-6 rule del to fc00::/7 pref 6590 table main",
      "-6 rule del to ff00::/8 pref 6590 table main",
      "-6 rule del pref 100 fwmark 0x162 table main",
      "-6 route flush table 441",
  }));
}

TEST(RoutePlanTest, BypassRulesKeepTheirOrderAndFamily) {
  // The server and the user list hold one IPv6 prefix each, in different positions, so the "-6"
  // form must be chosen per prefix and not per list.
  RoutePlan plan = defaults({"203.0.113.7/32", "2001:db8::7/128"}, {"2001:db8::/32", "8.8.8.8/32"},
                            {});
  // DefaultRoutePlan leaves this list empty, so it is set by hand.
  plan.HostBypass = {"198.51.100.5/32"};
  const std::vector<std::string> bypass = {
      "rule add to 203.0.113.7/32 pref 6580 table main",
      "-6 rule add to 2001:db8::7/128 pref 6580 table main",
      "-6 rule add to 2001:db8::/32 pref 6580 table main",
      "rule add to 8.8.8.8/32 pref 6580 table main",
      "rule add to 198.51.100.5/32 pref 6580 iif lo table main",
  };
  const auto install = lines(plan.InstallArgs());
  // The first three commands are the two default routes and the rule for marked packets, so the
  // five bypass rules take indices 3 to 7.
  EXPECT_EQ(std::vector<std::string>(install.begin() + 3, install.begin() + 8), bypass);
  // Without private IPv6 prefixes only the IPv6 bypass rules take the IPv6 form.
  int v6 = 0;
  for (const auto& line : install) v6 += line.starts_with("-6 ");
  EXPECT_EQ(v6, 2);
  const auto teardown = lines(plan.TeardownArgs());
  EXPECT_EQ(teardown.back(), "route flush table 441");
  // Counted from the end come the table flush, the rule for marked packets and then the host
  // bypass, which is the last rule of its group.
  EXPECT_EQ(teardown[teardown.size() - 3],
            "rule del to 198.51.100.5/32 pref 6580 iif lo table main");
}

}  // namespace
}  // namespace trelm::gateway
