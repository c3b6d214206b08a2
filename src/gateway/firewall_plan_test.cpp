/*
 * Compares the rules of both plans as whole texts, with argument lists joined by spaces so that
 * they read like a command line. The endpoint test covers the limits of address, port and
 * protocol, and the two plan tests cover the order per interface, the quoting and the endpoints
 * that are left out. Only values are compared and no nft command is run, so the tests need no
 * privileges.
 */
#include "gateway/firewall_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace trelm::gateway {
namespace {

// Joining hides where one argument ends and the next begins, so the guard test also compares one
// list element by element.
std::vector<std::string> lines(const std::vector<Args>& lists) {
  std::vector<std::string> out;
  for (const auto& args : lists) out.push_back(base::JoinStrings(args, " "));
  return out;
}

TEST(ServerEndpointTest, OnlyPlainIPv4WithAPortAndALowerCaseProtocolIsUsable) {
  struct Case {
    ServerEndpoint endpoint;
    bool usable;
  };
  // Ports 1 and 65535 are the ends of the accepted range, and 0 and 65536 lie just outside it. The
  // mapped address is refused although it contains an IPv4 address, and "TCP" is refused because
  // the protocol is compared with its case.
  const Case cases[] = {
      {{"203.0.113.7", "tcp", 443}, true},    {{"203.0.113.7", "udp", 65535}, true},
      {{"203.0.113.7", "tcp", 1}, true},      {{"2001:db8::1", "tcp", 443}, false},
      {{"::ffff:203.0.113.7", "tcp", 443}, false}, {{"203.0.113.7", "tcp", 0}, false},
      {{"203.0.113.7", "tcp", 65536}, false}, {{"203.0.113.7", "TCP", 443}, false},
      {{"example.com", "tcp", 443}, false},   {{"203.0.113.7", "sctp", 443}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.endpoint.match().has_value(), c.usable) << c.endpoint.Addr << " " << c.endpoint.Proto
                                                        << " " << c.endpoint.Port;
  }
  EXPECT_EQ(base::JoinStrings(*ServerEndpoint{"203.0.113.7", "udp", 8443}.match(), " "),
            "ip daddr 203.0.113.7 udp dport 8443");
}

TEST(FirewallPlanTest, RulesPerInterfaceInOrderWithUsableEndpointsOnly) {
  // Two of the three endpoints are unusable, one for its IPv6 address and one for port 0, so each
  // of the two interfaces gets three rules and each form has six.
  const FirewallPlan plan = DefaultFirewallPlan(
      "trelm0", {"br-lan", "wlan0"},
      {{"203.0.113.7", "tcp", 443}, {"2001:db8::1", "tcp", 443}, {"203.0.113.7", "udp", 0}});
  // The argument form leaves the device names bare and quotes only the comment, while the text
  // form below quotes the names as well.
  EXPECT_EQ(lines(plan.InstallRules()), (std::vector<std::string>{
      R"(insert rule inet fw4 forward iifname br-lan meta nfproto ipv6 drop comment "trelmr")",
      R"(insert rule inet fw4 forward iifname br-lan meta nfproto ipv4 oifname trelm0 accept comment "trelmr")",
      R"(insert rule inet fw4 forward iifname br-lan ip daddr 203.0.113.7 tcp dport 443 accept comment "trelmr")",
      R"(insert rule inet fw4 forward iifname wlan0 meta nfproto ipv6 drop comment "trelmr")",
      R"(insert rule inet fw4 forward iifname wlan0 meta nfproto ipv4 oifname trelm0 accept comment "trelmr")",
      R"(insert rule inet fw4 forward iifname wlan0 ip daddr 203.0.113.7 tcp dport 443 accept comment "trelmr")",
  }));
  EXPECT_EQ(plan.IncludeRules(), (std::vector<std::string>{
      R"(iifname "br-lan" meta nfproto ipv6 drop comment "trelmr")",
      R"(iifname "br-lan" meta nfproto ipv4 oifname "trelm0" accept comment "trelmr")",
      R"(iifname "br-lan" ip daddr 203.0.113.7 tcp dport 443 accept comment "trelmr")",
      R"(iifname "wlan0" meta nfproto ipv6 drop comment "trelmr")",
      R"(iifname "wlan0" meta nfproto ipv4 oifname "trelm0" accept comment "trelmr")",
      R"(iifname "wlan0" ip daddr 203.0.113.7 tcp dport 443 accept comment "trelmr")",
  }));
}

TEST(GuardPlanTest, InstallsLastToFirstSoTheChainReadsInOrder) {
  const GuardPlan plan{.Table = "inet fw4",
                       .Chain = "forward",
                       .LANIfaces = {"br-lan", "br-guest"},
                       .Allow = {*base::ParsePrefix("192.168.1.0/24"),
                                 *base::ParsePrefix("10.0.0.0/8")},
                       .ServerEndpoints = {{"203.0.113.7", "udp", 443}},
                       .Comment = "trelmg"};
  const std::vector<std::string> texts = plan.IncludeRules();
  // Two interfaces with four rules each: the IPv6 drop, one set for both prefixes, one endpoint
  // and the IPv4 drop.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[0], R"(iifname "br-lan" meta nfproto ipv6 drop comment "trelmg")");
  EXPECT_EQ(texts[1],
            R"(iifname "br-lan" ip daddr { 192.168.1.0/24, 10.0.0.0/8 } accept comment "trelmg")");
  EXPECT_EQ(texts[2], R"(iifname "br-lan" ip daddr 203.0.113.7 udp dport 443 accept comment "trelmg")");
  EXPECT_EQ(texts[3], R"(iifname "br-lan" meta nfproto ipv4 drop comment "trelmg")");
  const auto install = plan.InstallRules();
  ASSERT_EQ(install.size(), 8u);
  // The first command carries the last text, so the drop is inserted first and the accepts later
  // land above it.
  EXPECT_EQ(base::JoinStrings(install[0], " "),
            R"(insert rule inet fw4 forward iifname "br-guest" meta nfproto ipv4 drop comment "trelmg")");
  // Index 6 of the reversed list is texts[1], since 7 - 6 = 1.
  EXPECT_EQ(install[6], (Args{"insert", "rule", "inet", "fw4", "forward", "iifname", "\"br-lan\"",
                              "ip", "daddr", "{", "192.168.1.0/24,", "10.0.0.0/8", "}", "accept",
                              "comment", "\"trelmg\""}));

  GuardPlan closed = plan;
  closed.Allow.clear();
  closed.ServerEndpoints.clear();
  // Without allowed prefixes and endpoints only the two drops per interface remain, 2 x 2 = 4.
  EXPECT_EQ(closed.IncludeRules().size(), 4u);
}

}  // namespace
}  // namespace trelm::gateway
