/*
 * Compares the ways out of the machine for IPv6, DNS queries and whole address ranges with the
 * interface that holds the IPv4 default route, and pins the verdict each comparison must give. A
 * case starts from the facts Protected() returns, where IPv4 leaves through utun7 and IPv6 through
 * en0, changes the fields it is about and hands them to a judge. Said reduces the finding to the
 * form of an Expect, so verdict, summary and evidence are matched together and a reworded message
 * fails here too. Some checks read just one of those parts.
 */
#include <gtest/gtest.h>

#include "leakcheck/test_facts.h"

namespace trelm::leakcheck {
namespace {

using testing::Expect;
using testing::Protected;
using testing::Said;

TEST(LeakcheckIPv6, ComparesTheIPv6PathWithIPv4) {
  const std::string echo = Endpoints().EchoV6;
  struct Case {
    std::string label;
    BrowserReport browser;
    LocalFacts facts;
    Expect want;
  };
  auto no_v6 = Protected();
  // Only the flag changes: the fixture's IPv6 route still names en0, yet the expected verdict is
  // OK, so a known False outweighs the recorded interface name.
  no_v6.IPv6DefaultPresent = tristate::Tristate::False;
  auto no_v4 = Protected();
  no_v4.DefaultRouteV4 = {.Err = "x"};
  auto same = Protected();
  same.DefaultRouteV6 = {.Name = "utun7"};
  auto other_case = Protected();
  // Interface names are compared exactly, so UTUN7 is a different interface from utun7 and the
  // case ends as a bypass.
  other_case.DefaultRouteV6 = {.Name = "UTUN7"};
  auto v6_unknown = Protected();
  // An empty route has neither a name nor an error, and the presence flag is left alone. That
  // separates a route nobody observed from a machine known to have none.
  v6_unknown.DefaultRouteV6 = {};
  auto dual_homed = Protected();
  dual_homed.DefaultRouteV4 = {.Name = "en1"};
  // Two different interfaces count as a bypass only when IPv4 runs through a tunnel. With en1
  // carrying IPv4 and no tunnel interface recorded, the kind of split that is Bad for utun7 and
  // en0 becomes NotChecked.
  dual_homed.TRELMTunInterface = "";
  const BrowserReport seen{.ExitV6 = "2001:db8::1"};
  const std::string no_route = "This machine has no route to the IPv6 internet, so nothing can leak over IPv6.";
  // The rows also fix which condition wins when several hold. A missing IPv6 route gives OK even
  // for an empty browser report, while with a route present the empty report gives NotChecked. An
  // ExitV6Err counts as a report that arrived, so its text is quoted instead of the never-arrived
  // message.
  const std::vector<Case> cases{
      {"no IPv6 route, exit seen",
       seen,
       no_v6,
       {Verdict::OK,
        no_route,
        {"ipv6 default route: none", "ipv6 exit seen by " + echo + ": 2001:db8::1",
         "that address belongs to whatever your traffic passes through, not to this machine — this machine has no "
         "IPv6 route of its own"}}},
      {"no IPv6 route, silent browser", BrowserReport{}, no_v6, {Verdict::OK, no_route, {"ipv6 default route: none"}}},
      {"silent browser",
       BrowserReport{},
       Protected(),
       {Verdict::NotChecked,
        "Not checked: the browser half of this check never arrived. The page was never run to completion — the tab "
        "was closed, the browser never opened, or the check timed out. Nothing was contacted, so nothing can be "
        "concluded.",
        {"browser report: never arrived"}}},
      {"IPv4 route unknown",
       seen,
       no_v4,
       {Verdict::NotChecked, "IPv6 could not be judged: the local IPv4 default route was not observed.", {}}},
      {"no IPv6 exit",
       BrowserReport{.ExitV6Err = "timeout"},
       Protected(),
       {Verdict::NotChecked,
        "IPv6 could not be checked: timeout",
        {"default route (v4): trelm (utun7)", "ipv6 default route: en0", "echo v6: " + echo}}},
      {"IPv4 answer",
       BrowserReport{.ExitV6 = "198.51.100.9"},
       Protected(),
       {Verdict::NotChecked,
        "IPv6 could not be checked: the IPv6 echo answered with \"198.51.100.9\", which is not an IPv6 address — the "
        "browser did not use IPv6.",
        {"default route (v4): trelm (utun7)", "echo v6 answered: \"198.51.100.9\"  via " + echo}}},
      {"same interface",
       seen,
       same,
       {Verdict::OK,
        "IPv6 leaves through the same interface as IPv4 (trelm (utun7)).",
        {"default route (v4): trelm (utun7)", "ipv6 exit: 2001:db8::1  via " + echo, "default route (v6): utun7"}}},
      {"IPv6 route unknown",
       seen,
       v6_unknown,
       {Verdict::NotChecked,
        "A public IPv6 exit was observed (2001:db8::1) but the local IPv6 default route was not observed, so it "
        "cannot be attributed.",
        {"default route (v4): trelm (utun7)", "ipv6 exit: 2001:db8::1  via " + echo,
         "default route (v6): not observed"}}},
      {"dual-homed",
       seen,
       dual_homed,
       {Verdict::NotChecked,
        "IPv4 leaves through en1 and IPv6 through en0 — two different interfaces, but trelm found no tunnel on the "
        "IPv4 path, so it cannot say IPv6 is bypassing anything. An ordinary dual-homed machine (wired IPv4, Wi-Fi "
        "IPv6) looks exactly like this.",
        {"default route (v4): en1", "ipv6 exit: 2001:db8::1  via " + echo, "default route (v6): en0"}}},
      {"bypassing",
       seen,
       Protected(),
       {Verdict::Bad,
        "IPv4 leaves through trelm (utun7) but IPv6 reached the internet as 2001:db8::1 through en0. IPv6 is "
        "bypassing the tunnel.",
        {"default route (v4): trelm (utun7)", "ipv6 exit: 2001:db8::1  via " + echo, "default route (v6): en0"}}},
      {"names differing in case",
       seen,
       other_case,
       {Verdict::Bad,
        "IPv4 leaves through trelm (utun7) but IPv6 reached the internet as 2001:db8::1 through UTUN7. IPv6 is "
        "bypassing the tunnel.",
        {"default route (v4): trelm (utun7)", "ipv6 exit: 2001:db8::1  via " + echo, "default route (v6): UTUN7"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Said(detail::JudgeIPv6(c.browser, c.facts)), c.want) << c.label;
  EXPECT_EQ(detail::JudgeIPv6(BrowserReport{.ExitV6 = "::ffff:1.2.3.4"}, Protected())
                .Summary.find("answered with \"::ffff:1.2.3.4\", which is not an IPv6 address"),
            std::string("IPv6 could not be checked: the IPv6 echo ").size());
}

TEST(LeakcheckDNS, ComparesEachResolversEgressWithTheDefaultRoute) {
  struct Case {
    std::string label;
    std::vector<std::string> servers;
    std::map<std::string, std::string> egress;
    Expect want;
  };
  const std::string route = "default route (v4): trelm (utun7)";
  const std::vector<Case> cases{
      {"trelm's own DNS and the tunnel",
       {"127.0.0.1", "1.1.1.1"},
       {{"127.0.0.1", "lo0"}, {"1.1.1.1", "utun7"}},
       {Verdict::OK,
        "All resolvers (127.0.0.1, 1.1.1.1) are reached through trelm (utun7).",
        {route, "resolver 127.0.0.1: trelm's own DNS, whose queries go through trelm (utun7)",
         "resolver 1.1.1.1: via utun7"}}},
      {"another local DNS proxy is never ok",
       {"::1", "127.0.0.53", "1.1.1.1"},
       {{"::1", "lo0"}, {"127.0.0.53", "lo0"}, {"1.1.1.1", "utun7"}},
       {Verdict::NotChecked,
        "DNS could not be fully checked: ::1, 127.0.0.53 is a DNS proxy on this machine, and where it sends the "
        "queries on was not observed.",
        {route, "resolver ::1: via lo0", "resolver 127.0.0.53: via lo0", "resolver 1.1.1.1: via utun7",
         "local DNS proxy upstream: not observed"}}},
      {"unobserved and a local proxy",
       {"8.8.8.8", "127.0.0.53"},
       {{"127.0.0.53", "lo0"}},
       {Verdict::NotChecked,
        "DNS could not be fully checked: the egress interface of 8.8.8.8 was not observed. 127.0.0.53 is a DNS proxy "
        "on this machine, and where it sends the queries on was not observed either.",
        {route, "resolver 8.8.8.8: egress not observed", "resolver 127.0.0.53: via lo0",
         "local DNS proxy upstream: not observed"}}},
      {"outside wins over unobserved",
       {"9.9.9.9", "8.8.8.8"},
       {{"9.9.9.9", "en0"}},
       {Verdict::Bad,
        "Resolver(s) 9.9.9.9 are reached outside trelm (utun7), which owns the default route. DNS queries may bypass "
        "the tunnel.",
        {route, "resolver 9.9.9.9: via en0", "resolver 8.8.8.8: egress not observed"}}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, with both resolver fields replaced together, so the fixture's own
    // resolvers cannot fill a gap that a row leaves on purpose.
    auto facts = Protected();
    facts.DNSServers = c.servers;
    facts.DNSServerEgress = c.egress;
    EXPECT_EQ(Said(detail::JudgeDNS(facts)), c.want) << c.label;
  }
  // The address trelm's DNS listens on is trelm's only while trelm carries the route.
  auto other_vpn = Protected();
  other_vpn.DefaultRouteV4 = {.Name = "utun3"};
  other_vpn.DNSServers = {"127.0.0.1"};
  EXPECT_EQ(detail::JudgeDNS(other_vpn).Verdict, Verdict::NotChecked);
  auto failed = Protected();
  failed.DNSErr = "scutil: exit 1";
  EXPECT_EQ(Said(detail::JudgeDNS(failed)),
            (Expect{Verdict::NotChecked, "DNS could not be checked: scutil: exit 1", {"dns error: scutil: exit 1"}}))
      << "error";
  auto none = Protected();
  none.DNSServers = {};
  EXPECT_EQ(Said(detail::JudgeDNS(none)),
            (Expect{Verdict::NotChecked, "DNS could not be checked: no resolver was observed on this machine.", {}}))
      << "none";
  auto no_route = Protected();
  no_route.DefaultRouteV4 = {};
  EXPECT_EQ(Said(detail::JudgeDNS(no_route)),
            (Expect{Verdict::NotChecked,
                    "DNS could not be judged: the local IPv4 default route was not observed, so there is nothing to "
                    "compare the resolvers against.",
                    {"resolvers: 127.0.0.1, 1.1.1.1"}}))
      << "no route";
}

TEST(LeakcheckRouteEscape, FindsPublicRangesAroundTheTunnel) {
  // Starts with a blank so that a row can put its count in front. The fixture already holds one
  // such host route, which is why rows that add none expect 1.
  const std::string hosts =
      " single hosts are routed outside the tunnel (this is how a tunnel reaches its own servers)";
  struct Case {
    std::string label;
    std::vector<RouteEntry> extra;
    Expect want;
  };
  const std::string ok = "No route sends whole ranges of the internet around the tunnel.";
  // Rows without an escape show what is passed over: 0/1, 128.0/1 and default, which act as
  // default routes; text that is no valid prefix, such as 300; blocking and scoped routes; and
  // routes into utun3. The two host routes of the first row raise the count only from 1 to 2, so
  // not every host route is counted.
  const std::vector<Case> cases{
      {"server host routes only",
       {{.Destination = "198.51.100.10", .Interface = "en0"}, {.Destination = "10.0.0.1", .Interface = "en0"}},
       {Verdict::OK, ok, {"2" + hosts}}},
      {"halves and defaults are no escapes",
       {{.Destination = "0/1", .Interface = "en0"},
        {.Destination = "128.0/1", .Interface = "en0"},
        {.Destination = "default", .Interface = "en0"}},
       {Verdict::OK, ok, {"1" + hosts}}},
      {"unparsable destinations",
       {{.Destination = "300", .Interface = "en0"},
        {.Destination = "", .Interface = "en0"},
        {.Destination = "fe80::%utun2/64", .Interface = "en0"}},
       {Verdict::OK, ok, {"1" + hosts}}},
      {"blocking, scoped and tunnel routes",
       {{.Destination = "1.0.0.0/8", .Interface = "en0", .Blocking = true},
        {.Destination = "2.0.0.0/8", .Interface = "en0", .Scoped = true},
        {.Destination = "3.0.0.0/8", .Interface = "utun3"}},
       {Verdict::OK, ok, {"1" + hosts}}},
      {"escape",
       {{.Destination = "1.0.0.0/8", .Interface = "en0"}, {.Destination = "2001:db8::/32", .Interface = "en0"}},
       {Verdict::Bad,
        "Something has installed routes that send whole ranges of the internet around the tunnel: 1.0.0.0/8 → en0, "
        "2001:db8::/32 → en0. Traffic to those addresses leaves with your real address. A hostile DHCP server on this "
        "network can do exactly this (CVE-2024-3661).",
        {"1" + hosts, "escaping routes: 1.0.0.0/8 → en0, 2001:db8::/32 → en0"}}},
  };
  for (const auto& c : cases) {
    auto facts = Protected();
    facts.Routes.insert(facts.Routes.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Said(detail::JudgeRouteEscape(facts)), c.want) << c.label;
  }
  auto unread = Protected();
  unread.RoutesErr = "netstat: exit 1";
  EXPECT_EQ(detail::JudgeRouteEscape(unread).Summary,
            "Not checked: the routing table could not be read (netstat: exit 1).");
  unread.RoutesErr = "";
  unread.Routes = {};
  EXPECT_EQ(detail::JudgeRouteEscape(unread).Summary, "Not checked: the routing table was not read.");
  auto direct = Protected();
  // With en0 itself holding the default route there is no tunnel to go around, so the answer can
  // be neither OK nor Bad.
  direct.DefaultRouteV4 = {.Name = "en0"};
  EXPECT_EQ(detail::JudgeRouteEscape(direct).Verdict, Verdict::NotChecked);
  // A network attached to en0 is local only in the private ranges: a public one, even with en0's
  // own address in it, reaches the internet around the tunnel.
  auto public_lan = Protected();
  public_lan.InterfaceAddrs["en0"] = {"8.0.0.5/7"};
  public_lan.Routes.push_back({.Destination = "8/7", .Interface = "en0", .OnLink = true});
  public_lan.Routes.push_back({.Destination = "fd00:1::/64", .Interface = "en0", .OnLink = true});
  public_lan.Routes.push_back({.Destination = "fe80::%en0/64", .Interface = "en0", .OnLink = true});
  EXPECT_EQ(detail::JudgeRouteEscape(public_lan).Evidence.back(), "escaping routes: 8.0.0.0/7 → en0");
  // An IPv6 link's own /64 is local (its addresses are public on every IPv6 network); a wider
  // public IPv6 prefix on the link, or a /64 the interface holds no address in, is not.
  auto v6_lan = Protected();
  v6_lan.InterfaceAddrs["en0"] = {"192.168.1.5/24", "2001:db8:50::2/64"};
  v6_lan.Routes.push_back({.Destination = "2001:db8:50::/64", .Interface = "en0", .OnLink = true});
  EXPECT_EQ(detail::JudgeRouteEscape(v6_lan).Verdict, Verdict::OK);
  // The first route passed because en0 holds 2001:db8:50::2 inside that very /64. In
  // 2001:db8:51::/64 it has no address, and the /32 does contain one but is wider than a link's
  // own prefix, so these two are listed while the first stays out.
  v6_lan.Routes.push_back({.Destination = "2001:db8:51::/64", .Interface = "en0", .OnLink = true});
  v6_lan.Routes.push_back({.Destination = "2001:db8::/32", .Interface = "en0", .OnLink = true});
  EXPECT_EQ(detail::JudgeRouteEscape(v6_lan).Evidence.back(),
            "escaping routes: 2001:db8:51::/64 → en0, 2001:db8::/32 → en0");
}

// A route over a probe address differing from the route of the rest of its family's space:
// the lookup of that one address would have named it the default route.
TEST(LeakcheckRouteEscape, ARouteOverAProbeAddressIsAnEscape) {
  struct Case {
    std::string label;
    std::vector<RouteEntry> extra;
    Verdict verdict;
    std::string escapes;  // the evidence's last line
  };
  const std::string none = "1 single hosts are routed outside the tunnel (this is how a tunnel reaches its own servers)";
  const std::vector<Case> cases{
      {"a /32 over 1.1.1.1", {{.Destination = "1.1.1.1/32", .Interface = "en0"}}, Verdict::Bad,
       "escaping routes: 1.1.1.1/32 → en0"},
      {"a /8 over it, listed once", {{.Destination = "1.0.0.0/8", .Interface = "en0"}}, Verdict::Bad,
       "escaping routes: 1.0.0.0/8 → en0"},
      {"both, each by its prefix",
       {{.Destination = "1.0.0.0/8", .Interface = "en0"}, {.Destination = "1.1.1.1", .Interface = "en0"}},
       Verdict::Bad, "escaping routes: 1.0.0.0/8 → en0, 1.1.1.1/32 → en0"},
      {"a /128 over the IPv6 probe", {{.Destination = "2606:4700:4700::1111", .Interface = "en0"}}, Verdict::Bad,
       "escaping routes: 2606:4700:4700::1111/128 → en0"},
      {"a host route over the probe into the tunnel", {{.Destination = "1.1.1.1/32", .Interface = "utun7"}},
       Verdict::OK, none},
      {"a scoped host route over the probe", {{.Destination = "1.1.1.1/32", .Interface = "en0", .Scoped = true}},
       Verdict::OK, "2" + none.substr(1)},
      {"a blocked probe address", {{.Destination = "1.1.1.1/32", .Interface = "lo0", .Blocking = true}}, Verdict::OK,
       none},
  };
  for (const auto& c : cases) {
    auto facts = Protected();
    facts.InterfaceKinds["utun7"] = InterfaceKind::InterfaceTunnel;
    facts.Routes = {{.Destination = "0.0.0.0/0", .Interface = "en0"}, {.Destination = "0/1", .Interface = "utun7"},
                    {.Destination = "128.0/1", .Interface = "utun7"}, {.Destination = "::/0", .Interface = "utun7"},
                    {.Destination = "192.168.1", .Interface = "en0", .OnLink = true},
                    {.Destination = "198.51.100.9/32", .Interface = "en0"}};
    facts.Routes.insert(facts.Routes.end(), c.extra.begin(), c.extra.end());
    const Finding f = detail::JudgeRouteEscape(facts);
    EXPECT_EQ(f.Verdict, c.verdict) << c.label;
    // Calling back() on an empty vector is undefined, so the test must stop here rather than carry
    // on as EXPECT would.
    ASSERT_FALSE(f.Evidence.empty()) << c.label;
    EXPECT_EQ(f.Evidence.back(), c.escapes) << c.label;
  }
  // IPv6 outside a tunnel of IPv4 only is the IPv6 judgement's to tell, not an escape route.
  auto v4_only = Protected();
  // The probe's host route and ::/0 both use en0, so the probe goes the same way as the rest of
  // IPv6 and nothing differs.
  v4_only.Routes = {{.Destination = "0.0.0.0/0", .Interface = "utun7"}, {.Destination = "::/0", .Interface = "en0"},
                    {.Destination = "2606:4700:4700::1111", .Interface = "en0"}};
  EXPECT_EQ(detail::JudgeRouteEscape(v4_only).Verdict, Verdict::OK);
}

}  // namespace
}  // namespace trelm::leakcheck
