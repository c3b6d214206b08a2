/*
 * Checks which route is selected for a single address, and which interface carries most of a
 * family's public space. The tests start from a table where a VPN's /1 routes lie over the /0
 * defaults, then add routes that should or should not change the answer. Each case is a row in a
 * local list, and its address or label is printed when an expectation fails. The table is built
 * afresh on each call, so additions in one case cannot reach another.
 */
#include "leakcheck/route_table.h"

#include <gtest/gtest.h>

namespace trelm::leakcheck {
namespace {

// Sets destination and interface only; entries that are scoped or blocking are spelled out in full
// where they are needed.
RouteEntry Via(std::string destination, std::string interface) {
  return {.Destination = std::move(destination), .Interface = std::move(interface)};
}

// Another VPN holding the default route and both halves of each family, the machine's own
// networks on en0, and the VPN server's host route over en0.
std::vector<RouteEntry> VPNTable() {
  return {Via("0.0.0.0/0", "en0"),      Via("0.0.0.0/0", "utun4"),   Via("0/1", "utun4"),
          Via("128.0/1", "utun4"),      Via("192.168.1", "en0"),     Via("45.67.89.1/32", "en0"),
          Via("::/0", "en0"),           Via("::/1", "utun4"),        Via("8000::/1", "utun4"),
          Via("fe80::%en0/64", "en0"), Via("2001:db8:1::/64", "en0")};
}

TEST(LeakcheckRouteTable, TheMostSpecificUnscopedRouteCarriesEachAddress) {
  auto table = VPNTable();
  table.push_back(Via("1.1.1.1/32", "en0"));
  table.push_back(Via("1.0.0.0/8", "en1"));
  table.push_back(Via("2606:4700::/32", "en0"));
  table.push_back({.Destination = "9.9.9.9/32", .Interface = "en0", .Scoped = true});
  table.push_back({.Destination = "203.0.113.0/24", .Interface = "lo0", .Blocking = true});
  struct Case {
    std::string address;
    std::string prefix;  // empty: no route
    std::string interface;
    bool blocking = false;
  };
  const std::vector<Case> cases{
      {"1.1.1.1", "1.1.1.1/32", "en0"},
      {"1.0.0.1", "1.0.0.0/8", "en1"},
      {"8.8.8.8", "0.0.0.0/1", "utun4"},
      {"200.1.1.1", "128.0.0.0/1", "utun4"},
      {"9.9.9.9", "0.0.0.0/1", "utun4"},  // a scoped route serves only sockets bound to en0
      {"192.168.1.20", "192.168.1.0/24", "en0"},
      {"45.67.89.1", "45.67.89.1/32", "en0"},
      {"203.0.113.9", "203.0.113.0/24", "lo0", true},
      {"2606:4700:4700::1111", "2606:4700::/32", "en0"},
      {"2001:db8:1::5", "2001:db8:1::/64", "en0"},
      {"2001:db8:2::5", "::/1", "utun4"},
      {"fe80::1%en0", "fe80::/64", "en0"},
  };
  // The prefix is compared in its normalized form, so this also checks how the short destinations
  // were parsed. For fe80::1%en0 the zone must not prevent a match.
  for (const auto& c : cases) {
    auto selected = RouteFor(table, base::ParseAddr(c.address).value());
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(selected) << c.address;
    EXPECT_EQ(selected->prefix.String(), c.prefix) << c.address;
    EXPECT_EQ(selected->route.Interface, c.interface) << c.address;
    EXPECT_EQ(selected->route.Blocking, c.blocking) << c.address;
  }
  // No default route in either table: the first address is outside 10/8, the second belongs to the
  // other family.
  EXPECT_FALSE(RouteFor({Via("10/8", "en0")}, base::ParseAddr("1.1.1.1").value()));
  EXPECT_FALSE(RouteFor({Via("10/8", "en0")}, base::ParseAddr("2001:db8::1").value()));
}

TEST(LeakcheckRouteTable, TheCarrierHoldsMostOfTheFamilysPublicSpace) {
  struct Case {
    std::string label;
    std::vector<RouteEntry> table;
    std::string v4;
    std::string v6;
  };
  // Appends to a copy, so the VPN's routes stay ahead of the extra ones in table order.
  auto with = [](std::vector<RouteEntry> extra) {
    auto table = VPNTable();
    table.insert(table.end(), extra.begin(), extra.end());
    return table;
  };
  // Sizes decide, before non-public ranges are taken off. 8/7 takes 2^25 addresses from the 2^31
  // of 0/1, too few to matter. 0/1 with 128.0/2 holds 2^31 + 2^30 and leaves the default at most
  // 2^30. 0/2 alone holds 2^30 against the rest of the family uncovered, so the empty name wins.
  // Of two equal defaults only the first counts. Blocked halves leave the default under them
  // nothing of its own, and their share goes to the empty name, not to lo0.
  const std::vector<Case> cases{
      {"a VPN's halves over the defaults", VPNTable(), "utun4", "utun4"},
      {"host and /8 routes over the probe addresses do not move it",
       with({Via("1.1.1.1/32", "en0"), Via("1.0.0.0/8", "en0"), Via("2606:4700:4700::1111", "en0")}),
       "utun4", "utun4"},
      {"a public prefix attached to en0 does not either", with({Via("8/7", "en0")}), "utun4", "utun4"},
      {"plain defaults", {Via("0.0.0.0/0", "en0"), Via("::/0", "en0"), Via("10.1/16", "utun2")}, "en0", "en0"},
      {"the first of two defaults", {Via("0.0.0.0/0", "en0"), Via("0.0.0.0/0", "en1")}, "en0", ""},
      {"a tunnel of IPv4 only", {Via("0.0.0.0/0", "en0"), Via("0/1", "utun4"), Via("128.0/1", "utun4"),
                                 Via("::/0", "en0")},
       "utun4", "en0"},
      {"more than half of the space beats the default",
       {Via("0.0.0.0/0", "en0"), Via("0/1", "utun4"), Via("128.0/2", "utun4")}, "utun4", ""},
      {"private space does not count",
       {Via("0.0.0.0/0", "en0"), Via("10/8", "utun4"), Via("172.16/12", "utun4"), Via("224/3", "utun4"),
        Via("fd00::/8", "utun4"), Via("fe80::/10", "utun4")},
       "en0", ""},
      {"blocked space has no carrier",
       {Via("0.0.0.0/0", "en0"), {.Destination = "0/1", .Interface = "lo0", .Blocking = true},
        {.Destination = "128.0/1", .Interface = "lo0", .Blocking = true}},
       "", ""},
      {"scoped defaults carry nothing", {{.Destination = "0.0.0.0/0", .Interface = "en0", .Scoped = true}}, "", ""},
      {"only link-local IPv6", {Via("fe80::%en0/64", "en0"), Via("0.0.0.0/0", "en0")}, "en0", ""},
      {"public networks on the links but no default",
       {Via("2001:db8:50::/64", "en0"), Via("2001:db8:9::/64", "utun4"), Via("45.67.89.0/24", "en0")}, "", ""},
      {"a quarter of the space against none", {Via("0/2", "utun4")}, "", ""},
  };
  // Each table is asked for both families; one without routes of a family expects the empty name
  // there, since all of that space is uncovered.
  for (const auto& c : cases) {
    EXPECT_EQ(PublicSpaceCarrier(c.table, false), c.v4) << c.label;
    EXPECT_EQ(PublicSpaceCarrier(c.table, true), c.v6) << c.label;
  }
  // A link-local route is enough for the family to be present, although it carries no public
  // space. A scoped route is not.
  EXPECT_TRUE(TableHasFamily({Via("fe80::%en0/64", "en0")}, true));
  EXPECT_FALSE(TableHasFamily({Via("fe80::%en0/64", "en0")}, false));
  EXPECT_FALSE(TableHasFamily({{.Destination = "10/8", .Interface = "en0", .Scoped = true}}, false));
}

}  // namespace
}  // namespace trelm::leakcheck
