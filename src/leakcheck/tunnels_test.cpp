/*
 * Checks how interface names, routes and VPN service lists are turned into statements about which
 * tunnel holds the traffic. The first tests cover the small decisions: whether a name or a
 * recorded kind means a tunnel, whether a prefix counts as public, how a route destination is
 * read. The later ones feed whole LocalFacts values through the functions that sort claims, name
 * the owner of the default route and word an interface for the user. Nothing here touches the real
 * network, so each table row is the full input of its case.
 */
#include "leakcheck/tunnels.h"

#include <gtest/gtest.h>

namespace trelm::leakcheck {
namespace {

TEST(LeakcheckTunnels, InterfaceNames) {
  for (std::string_view name : {"utun3", "ppp0", "wg0", "tap1", "ipsec0", "tun0", "trelm0"}) {
    EXPECT_TRUE(IsTunnelInterface(name)) << name;
  }
  // The name check is case-sensitive: UTUN3 is refused here, although WhoOwnsTheRoute further down
  // must treat UTUN7 and utun7 as one interface.
  for (std::string_view name : {"en0", "   ", "", "UTUN3"}) EXPECT_FALSE(IsTunnelInterface(name)) << name;
  // A recorded kind outweighs the name: tun0 passes the name check above, yet is no tunnel once it
  // is listed as loopback.
  const std::map<std::string, InterfaceKind> kinds{{"tun0", InterfaceKind::InterfaceLoopback},
                                                   {"gif0", InterfaceKind::InterfaceTunnel}};
  EXPECT_FALSE(detail::InterfaceLooksLikeTunnel(kinds, "tun0"));
  EXPECT_TRUE(detail::InterfaceLooksLikeTunnel(kinds, "gif0"));
}

TEST(LeakcheckTunnels, PublicPrefixes) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"100.64.0.0/10", false}, {"224.0.0.0/4", false}, {"100.128.0.0/9", true}, {"8.0.0.0/7", true},
      {"10.1.0.0/16", false},   {"fd00::/8", false},    {"fe80::/10", false},    {"2001:db8::/32", true},
      {"::/0", true},           {"0.0.0.0/0", true},    {"128.0.0.0/1", true},   {"::ffff:8.8.8.0/120", false},
  };
  for (const auto& [text, is_public] : cases) {
    EXPECT_EQ(detail::IsPublicPrefix(base::ParsePrefix(text).value()), is_public) << text;
  }
  EXPECT_FALSE(detail::IsPublicPrefix(base::IPPrefix()));
}

TEST(LeakcheckTunnels, RouteDestinations) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"10", "10.0.0.0/8"},
      {"172.16", "172.16.0.0/16"},
      {"192.168.1.1", "192.168.1.1/32"},
      {"192.168.1/24", "192.168.1.0/24"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"fe80::1%en0", "fe80::1/128"},
      {"fe80::%utun2/64", "fe80::/64"},
      {" 2001:db8::/32 ", "2001:db8::/32"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseRouteDestination(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(got->String(), want) << text;
  }
  // The word "default" is an error to this parser.
  const std::vector<std::pair<std::string, std::string>> errors{
      {"10.0.0.0/33", "bad prefix length in 10.0.0.0/33"}, {"300", "not an IPv4 destination: 300"},
      {"default", "not an IPv4 destination: default"},     {"", "empty destination"},
      {"1.2.3.4.5", "not an IPv4 destination: 1.2.3.4.5"}, {"zz::q", "not an address: zz::q"},
  };
  for (const auto& [text, want] : errors) {
    auto got = ParseRouteDestination(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(LeakcheckTunnels, ClassifyTunnelsSortsClaimsAndLeavesOursOut) {
  LocalFacts facts{.TRELMTunInterface = "utun7",
                   .Routes = {{.Destination = "0/1", .Interface = "utun9"},
                              {.Destination = "10.8", .Interface = "utun3"},
                              {.Destination = "default", .Interface = "UTUN7"},
                              {.Destination = "128.0/1", .Interface = "UTUN7"},
                              {.Destination = "1.0.0.0/8", .Interface = "utun9", .Blocking = true},
                              {.Destination = "2.0.0.0/8", .Interface = "utun9", .Scoped = true},
                              {.Destination = "10.8", .Interface = "utun3"},
                              {.Destination = "0/1", .Interface = "en0"}}};
  const auto claims = ClassifyTunnels(facts);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0], (TunnelClaim{"utun3", false, {"10.8.0.0/16", "10.8.0.0/16"}}));
  EXPECT_EQ(claims[1], (TunnelClaim{"utun9", true, {"0.0.0.0/1"}}));
}

TEST(LeakcheckTunnels, WhoOwnsTheRoute) {
  struct Case {
    std::string name, err, tun;
    std::map<std::string, InterfaceKind> kinds;
    TunnelOwner want;
  };
  // An error outweighs the name: en0 alone gives OwnerNone, en0 with "timeout" gives OwnerUnknown.
  // An unfamiliar name such as foo0 stays unknown until its kind is recorded.
  const std::vector<Case> cases{
      {"en0", "", "", {}, TunnelOwner::OwnerNone},
      {"foo0", "", "", {}, TunnelOwner::OwnerUnknown},
      {"foo0", "", "", {{"foo0", InterfaceKind::InterfacePhysical}}, TunnelOwner::OwnerNone},
      {"UTUN7", "", " utun7 ", {}, TunnelOwner::OwnerTRELM},
      {"utun3", "", "utun7", {}, TunnelOwner::OwnerOther},
      {"en0", "timeout", "", {}, TunnelOwner::OwnerUnknown},
      {"", "", "", {}, TunnelOwner::OwnerUnknown},
  };
  for (const auto& c : cases) {
    LocalFacts facts{
        .DefaultRouteV4 = {.Name = c.name, .Err = c.err}, .TRELMTunInterface = c.tun, .InterfaceKinds = c.kinds};
    EXPECT_EQ(WhoOwnsTheRoute(facts), c.want) << c.name;
  }
}

TEST(LeakcheckTunnels, DescribeInterface) {
  // One service is left to credit here, since "Old" is disabled and the last name is blank. With
  // two enabled services the tunnel could belong to either, so neither is named.
  const std::vector<VPNService> one{{"Work VPN", true}, {"Old", false}, {"  ", true}};
  const std::vector<VPNService> two{{"A", true}, {"B", true}};
  EXPECT_EQ(DescribeInterface(" ", one, "utun7", true), "not observed");
  EXPECT_EQ(DescribeInterface("utun7", one, "utun7", true), "trelm (utun7)");
  EXPECT_EQ(DescribeInterface("en0", one, "utun7", true), "en0");
  EXPECT_EQ(DescribeInterface("utun5", one, "utun7", true), "Work VPN (utun5)");
  EXPECT_EQ(DescribeInterface("utun5", two, "utun7", true), "Unidentified VPN (utun5)");
  EXPECT_EQ(DescribeInterface("utun5", one, "", false), "Unidentified VPN (utun5)");
}

}  // namespace
}  // namespace trelm::leakcheck
