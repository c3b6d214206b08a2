/*
 * Checks the fact parsers on sample command output, then the collector built on top of the
 * sources. The parser tests feed text straight in, including output cut at each byte and generated
 * garbage. The collector tests replace the sources with lambdas, so no machine state is read, and
 * compare the facts that come out; the table-driven one passes them on to the judge and checks its
 * verdicts as well. Env stands in for the process environment throughout, because a collector
 * without a Getenv would read the real TZ and locale and make results depend on the machine.
 */
#include "leakserve/facts.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "leakcheck/judge.h"
#include "leakcheck/route_table.h"

namespace trelm::leakserve {
namespace {

using leakcheck::RouteEntry;
using leakcheck::VPNService;

TEST(ParseDarwinRoutesTest, ReadsFlagsScopeAndTheDefaultOfEachFamily) {
  const std::string table =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n"
      "default            192.168.1.1        UGScIg         en0\n"
      "192.168.1.1        a:b:c:d:e:f        UHLWIi         en0   1200\n"
      "192.168.1         link#6             UCS            en0      !\n"
      "10.9/16            link#9             UGSR           utun4\n"
      "short line\n";
  EXPECT_EQ(detail::ParseDarwinRoutes(table, "0.0.0.0/0"),
            (std::vector<RouteEntry>{
                {.Destination = "0.0.0.0/0", .Interface = "en0", .Flags = "UGScIg", .Scoped = true},
                {.Destination = "192.168.1", .Interface = "en0", .Flags = "UCS", .OnLink = true},
                {.Destination = "10.9/16", .Interface = "utun4", .Flags = "UGSR", .Blocking = true}}));
  // The second argument is what the word "default" turns into, so the caller picks it to suit the
  // family of the table it passes.
  EXPECT_EQ(detail::ParseDarwinRoutes("Internet6:\ndefault  fe80::1%en0  UGSc  en0\n", "::/0"),
            (std::vector<RouteEntry>{{.Destination = "::/0", .Interface = "en0", .Flags = "UGSc"}}));
}

// The status word is matched in any case, as "(connected)" shows, and the leading star is
// optional. The name is taken as it stands, so the blank at the end of "Home " stays.
TEST(ParseSCUtilNCListTest, ReadsTheStatusWordAndTheQuotedName) {
  const std::string text =
      "Available network connection services in the current set (*=enabled):\n"
      "* (Disconnected)   A1B2C3D4-0000 PPP --> L2TP       \"Office VPN\"              [PPP/L2TP]\n"
      "  (connected)      E5F6-1111 VPN (com.example.vpn) \"Home \" [VPN/com.example]\n"
      "* (Connected) X \"\" \"After Empty\"\n"
      "(Connected)noblank \"Broken\"\n"
      "* (Dis-connected) Y \"Bad word\"\n"
      "garbage \"line\"\n";
  // Three of the six entry lines survive. A status with no blank after it, a status word with a
  // hyphen and a line with no status at all are each dropped without disturbing their neighbours.
  EXPECT_EQ(detail::ParseSCUtilNCList(text),
            (std::vector<VPNService>{{.Name = "Office VPN", .Connected = false},
                                     {.Name = "Home ", .Connected = true},
                                     // The first quoted text is the blank between the empty pair and the next.
                                     {.Name = " ", .Connected = true}}));
}

// Resolver #2 is left out because it serves only the domain "local", while a search domain, as in
// resolver #1, does not exclude one.
TEST(ParseSCUtilDNSTest, KeepsTheUnscopedResolversThatServeEveryName) {
  const std::string text =
      "DNS configuration\n\nresolver #1\n  search domain[0] : lan\n  nameserver[0] : 192.168.1.1\n"
      "  nameserver[1] : 1.1.1.1\n  if_index : 6 (en0)\n\n"
      "resolver #2\n  domain   : local\n  nameserver[0] : 224.0.0.251\n\n"
      "resolver #3\n  nameserver[0] : 1.1.1.1\n  nameserver[1] :\n  nameserver[2] : fe80::1%en0\n\n"
      "DNS configuration (for scoped queries)\n\nresolver #1\n  nameserver[0] : 9.9.9.9\n";
  EXPECT_EQ(detail::ParseSCUtilDNS(text), (std::vector<std::string>{"192.168.1.1", "1.1.1.1", "fe80::1%en0"}));
  // A nameserver line counts only inside a resolver block, so one with no "resolver #" line before
  // it gives nothing.
  EXPECT_EQ(detail::ParseSCUtilDNS("nameserver[0] : 8.8.8.8\n: x\n"), std::vector<std::string>{});
}

// Output cut off anywhere, or bytes that are no output at all, never fail a parser: what
// it reads of a cut text is what the whole text gives, up to the cut.
TEST(FactParsersTest, CutOrGarbageOutputGivesWhatCanBeRead) {
  const std::string routes =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n"
      "default            192.168.1.1        UGScIg         en0\n"
      "10.9/16            link#9             UGSR           utun4\n";
  const std::string services =
      "Available network connection services in the current set (*=enabled):\n"
      "* (Connected)   A1B2 PPP --> L2TP \"Office VPN\" [PPP/L2TP]\n"
      "  (Disconnected) E5F6 VPN \"Home\" [VPN/com.example]\n";
  const std::string dns =
      "DNS configuration\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n  nameserver[1] : 1.1.1.1\n\n"
      "resolver #2\n  domain   : local\n  nameserver[0] : 224.0.0.251\n";
  const auto all_routes = detail::ParseDarwinRoutes(routes, "0.0.0.0/0");
  const auto all_services = detail::ParseSCUtilNCList(services);
  const auto all_servers = detail::ParseSCUtilDNS(dns);
  // Two entries each are needed: with fewer, the comparison below, which skips the last entry of a
  // cut, would never compare a key.
  ASSERT_EQ(all_routes.size(), 2u);
  ASSERT_EQ(all_services.size(), 2u);
  ASSERT_EQ(all_servers.size(), 2u);
  // Each cut keeps whole entries only; a line cut short may still read as a shorter value.
  auto same_names = [](const auto& cut, const auto& whole, auto key) {
    // A cut may lose entries but must not invent any.
    if (cut.size() > whole.size()) return false;
    for (std::size_t i = 0; i + 1 < cut.size(); ++i) {
      if (key(cut[i]) != key(whole[i])) return false;
    }
    return true;
  };
  // The bounds take in both ends, from the empty text to the whole one.
  for (std::size_t at = 0; at <= routes.size(); ++at) {
    EXPECT_TRUE(same_names(detail::ParseDarwinRoutes(routes.substr(0, at), "0.0.0.0/0"), all_routes,
                           [](const RouteEntry& r) { return r.Destination; }))
        << at;
  }
  for (std::size_t at = 0; at <= services.size(); ++at) {
    EXPECT_TRUE(same_names(detail::ParseSCUtilNCList(services.substr(0, at)), all_services,
                           [](const VPNService& v) { return v.Name; }))
        << at;
  }
  for (std::size_t at = 0; at <= dns.size(); ++at) {
    EXPECT_TRUE(same_names(detail::ParseSCUtilDNS(dns.substr(0, at)), all_servers,
                           [](const std::string& s) { return s; }))
        << at;
  }
  std::string garbage;
  // 151 is odd, so the sequence runs through all 256 byte values before it repeats, and 4096 bytes
  // hold each value 16 times. That includes 16 newlines, which makes the limit below 17 routes.
  // Being computed, the bytes are the same on each run.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 151 + 7) % 256);
  // Garbage that happens to split into enough fields reads as routes, at most one a line.
  EXPECT_LE(detail::ParseDarwinRoutes(garbage, "0.0.0.0/0").size(),
            static_cast<std::size_t>(std::count(garbage.begin(), garbage.end(), '\n')) + 1);
  EXPECT_TRUE(detail::ParseSCUtilNCList(garbage).empty());
  EXPECT_TRUE(detail::ParseSCUtilDNS(garbage).empty());
}

// An absent name gives an empty string, as the process lookup does for an unset variable. The map
// is captured by value because the callers pass temporaries that are gone before the function is
// used.
std::function<std::string(std::string_view)> Env(std::map<std::string, std::string> values) {
  return [values](std::string_view name) {
    auto found = values.find(std::string(name));
    return found == values.end() ? std::string() : found->second;
  };
}

TEST(SystemLocaleTest, LanguageAndZoneFromTheEnvironment) {
  EXPECT_EQ(detail::SystemLanguages(Env({{"LANG", "zh_CN.UTF-8"}})), std::vector<std::string>{"zh_CN"});
  // " posix " is trimmed and compared without case, so both it and "C" are passed over and LANG
  // decides.
  EXPECT_EQ(detail::SystemLanguages(Env({{"LC_ALL", "C"}, {"LC_MESSAGES", " posix "}, {"LANG", "zh_CN.UTF-8"}})),
            std::vector<std::string>{"zh_CN"});
  // LC_ALL outranks LANG when both name a language.
  EXPECT_EQ(detail::SystemLanguages(Env({{"LC_ALL", "en_GB"}, {"LANG", "zh_CN.UTF-8"}})), std::vector<std::string>{"en_GB"});
  // The dot is the first character, so the value is kept whole and not cut down to nothing.
  EXPECT_EQ(detail::SystemLanguages(Env({{"LANG", ".UTF-8"}})), std::vector<std::string>{".UTF-8"});
  EXPECT_EQ(detail::SystemLanguages(Env({})), std::vector<std::string>{});
  EXPECT_EQ(detail::SystemTimezone(Env({{"TZ", "Asia/Shanghai"}})), "Asia/Shanghai");
  EXPECT_EQ(detail::SystemTimezone(Env({{"TZ", ":Europe/Berlin"}})), "Europe/Berlin");
  // "Local" and "UTC" carry no slash and so are not reported as zone names.
  EXPECT_EQ(detail::SystemTimezone(Env({{"TZ", "Local"}})), "");
  EXPECT_EQ(detail::SystemTimezone(Env({{"TZ", "UTC"}})), "");
  EXPECT_EQ(detail::SystemTimezone(Env({})), "");
}

// Only Getenv is set, so each other source is an empty function that the collector must test
// before calling.
TEST(CollectFactsTest, WithNoSourcesOnlyTheZoneAndLanguagesAndTheMissingLookup) {
  auto facts = CollectFacts(base::Context::Background(), {.Getenv = Env({{"TZ", "Asia/Shanghai"}, {"LANG", "zh_CN.UTF-8"}})});
  leakcheck::LocalFacts want;
  want.SystemTimezone = "Asia/Shanghai";
  want.SystemLanguages = {"zh_CN"};
  want.DefaultRouteV4.Err = "route lookup is not available on this platform";
  want.DefaultRouteV6.Err = "route lookup is not available on this platform";
  // Comparing the whole record means that a field filled without a source fails the test too.
  EXPECT_EQ(facts, want);
  // A missing lookup is not ErrNoRoute, so it must not be read as "no IPv6".
  EXPECT_EQ(facts.IPv6DefaultPresent, tristate::Tristate::Unknown);
}

// The routing table fails on purpose here, which leaves the lookup to decide both default routes
// and each resolver's egress.
TEST(CollectFactsTest, FillsEveryFactFromItsSource) {
  // Records each lookup with the family it was asked for, so the test can check order and family
  // as well as results.
  std::vector<std::string> lookups;
  FactDeps deps{
      .LookupRoute = [&](const base::Context&, std::string_view dst, bool ipv6) -> base::Result<std::string> {
        lookups.push_back(std::string(dst) + (ipv6 ? " v6" : " v4"));
        if (dst == leakcheck::kProbeAddressV6) return base::Fail(ErrNoRoute);
        // One resolver whose lookup fails must not disturb the others.
        if (dst == "10.0.0.9") return base::Fail(base::Error("route: writing to routing socket: not in table"));
        return std::string(dst == "fe80::1%en0" ? "en0" : "utun7");
      },
      .InspectDNS = [](const base::Context&) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{"192.168.1.1", "fe80::1%en0", "10.0.0.9"};
      },
      .GuardianStatus = [](const base::Context&) -> base::Result<TRELMRuntimeFacts> {
        return TRELMRuntimeFacts{.TunInterface = "utun7", .Protection = "protected", .UDPMode = "proxy"};
      },
      .ListRoutes = [](const base::Context&) -> base::Result<std::vector<RouteEntry>> {
        return base::Fail(base::Error("netstat returned no routes this parser understood"));
      },
      .ListInterfaceKinds = [] { return std::map<std::string, leakcheck::InterfaceKind>{{"utun7", leakcheck::InterfaceKind::InterfaceTunnel}}; },
      .ListInterfaceAddrs = [] { return std::map<std::string, std::vector<std::string>>{{"en0", {"192.168.1.5/24"}}}; },
      .ListOverlays = [] { return std::vector<std::string>{"Tailscale"}; },
      .ListVPNServices = [](const base::Context&) -> base::Result<std::vector<VPNService>> {
        // The service list fails as well; the interface must still get a label, which is checked
        // below by Display not being empty.
        return base::Fail(base::Error("scutil: exit status 1"));
      },
      .Getenv = Env({}),
  };
  auto facts = CollectFacts(base::Context::Background(), deps);
  EXPECT_EQ(facts.DefaultRouteV4.Name, "utun7");
  EXPECT_FALSE(facts.DefaultRouteV4.Display.empty());
  // The error's text is kept in the reference, while the same error object sets IPv6DefaultPresent
  // to False.
  EXPECT_EQ(facts.DefaultRouteV6, (leakcheck::InterfaceRef{.Err = "no route"}));
  EXPECT_EQ(facts.IPv6DefaultPresent, tristate::Tristate::False);
  EXPECT_EQ(facts.TRELMTunInterface, "utun7");
  EXPECT_EQ(facts.TRELMProtection, "protected");
  EXPECT_EQ(facts.TRELMUDPMode, "proxy");
  EXPECT_EQ(facts.RoutesErr, "netstat returned no routes this parser understood");
  EXPECT_EQ(facts.OverlayTenants, std::vector<std::string>{"Tailscale"});
  EXPECT_EQ(facts.DNSServers, (std::vector<std::string>{"192.168.1.1", "fe80::1%en0", "10.0.0.9"}));
  EXPECT_EQ(facts.DNSServerEgress, (std::map<std::string, std::string>{{"192.168.1.1", "utun7"}, {"fe80::1%en0", "en0"}}));
  // Both probes come first, then the resolvers in their listed order, once each. The zoned address
  // is asked for as IPv6 with its zone still attached, because the zone is what names the
  // interface.
  EXPECT_EQ(lookups, (std::vector<std::string>{"1.1.1.1 v4", "2606:4700:4700::1111 v6", "192.168.1.1 v4",
                                               "fe80::1%en0 v6", "10.0.0.9 v4"}));
}

// The machine's routing table decides each family's route and each resolver's path; the lookup
// of the probe addresses, which one route over them can fool, is only kept beside it. Each
// row is one machine, judged whole with a browser that saw both families' exits.
TEST(CollectFactsTest, TheTableDecidesTheRoutesAndTheJudgementFollows) {
  auto via = [](std::string destination, std::string interface, bool on_link = false) {
    return RouteEntry{.Destination = std::move(destination), .Interface = std::move(interface), .OnLink = on_link};
  };
  // Another VPN on utun4 holding the default and both halves of IPv4, IPv6 left on en0.
  const std::vector<RouteEntry> vpn{via("0.0.0.0/0", "utun4"), via("0.0.0.0/1", "utun4"),
                                    via("128.0.0.0/1", "utun4"), via("192.168.1.0/24", "en0", true),
                                    via("45.67.89.1/32", "en0"), via("::/0", "en0")};
  // Takes the table by value, so each row extends its own copy and the shared base tables stay
  // unchanged.
  auto plus = [](std::vector<RouteEntry> table, std::vector<RouteEntry> extra) {
    table.insert(table.end(), extra.begin(), extra.end());
    return table;
  };
  const std::vector<RouteEntry> vpn_both{via("0.0.0.0/0", "utun4"), via("::/0", "utun4"),
                                         via("192.168.1.0/24", "en0", true), via("45.67.89.1/32", "en0")};
  const std::vector<RouteEntry> direct{via("0.0.0.0/0", "en0"), via("192.168.1.0/24", "en0", true),
                                       via("::/0", "en0")};
  // One machine per row: its table and resolvers go in, and the routes, selected verdicts and
  // anomaly count are expected out.
  struct Case {
    std::string label;
    std::vector<RouteEntry> routes;
    std::vector<std::string> resolvers;
    std::string v4;  // the table's route of each family
    std::string v6;
    // Finding id to verdict text. Only the ids listed are compared, so a row names just those it
    // is about.
    std::map<std::string, std::string> verdicts;
    // The count covers the whole report and can exceed the listed "bad" verdicts: the row with the
    // attached public network lists one and expects two.
    int anomalies;
  };
  const std::vector<Case> cases{
      {"a /32 over the probe address",
       plus(vpn, {via("1.1.1.1/32", "en0"), via("45.67.89.53/32", "en0")}),
       {"45.67.89.53"},
       "utun4",
       "en0",
       {{"traffic_carrier", "info"}, {"ipv6_leak", "bad"}, {"dns_path", "bad"}, {"route_escape", "bad"}},
       3},
      {"a /8 over it",
       plus(vpn, {via("1.0.0.0/8", "en0")}),
       {"1.0.0.1"},
       "utun4",
       "en0",
       {{"traffic_carrier", "info"}, {"ipv6_leak", "bad"}, {"dns_path", "bad"}, {"route_escape", "bad"}},
       3},
      {"a local DNS proxy under the VPN", vpn, {"127.0.0.1"}, "utun4", "en0",
       {{"dns_path", "not checked"}, {"route_escape", "ok"}}, 1},
      {"a public network attached to en0",
       plus(vpn, {via("8.0.0.0/7", "en0", true)}),
       {"45.67.89.53"},
       "utun4",
       "en0",
       {{"dns_path", "ok"}, {"route_escape", "bad"}},
       2},
      {"dual stack without a VPN", direct, {"192.168.1.1"}, "en0", "en0",
       {{"traffic_carrier", "info"}, {"webrtc_srflx", "not checked"}, {"ipv6_leak", "ok"}, {"dns_path", "ok"}},
       0},
      {"dual stack under a tunnel carrying both", vpn_both, {"45.67.89.53"}, "utun4", "utun4",
       {{"traffic_carrier", "info"}, {"webrtc_srflx", "ok"}, {"ipv6_leak", "ok"}, {"dns_path", "ok"},
        {"route_escape", "ok"}},
       0},
  };
  for (const auto& c : cases) {
    FactDeps deps{
        // The lookup answers en0 for everything, as a host route over the probe makes it.
        .LookupRoute = [](const base::Context&, std::string_view, bool) -> base::Result<std::string> {
          return std::string("en0");
        },
        .InspectDNS = [&c](const base::Context&) -> base::Result<std::vector<std::string>> { return c.resolvers; },
        .ListRoutes = [&c](const base::Context&) -> base::Result<std::vector<RouteEntry>> { return c.routes; },
        .ListInterfaceKinds =
            [] {
              // The judge needs the kinds to tell a tunnel from a physical interface; the table
              // holds names only.
              return std::map<std::string, leakcheck::InterfaceKind>{
                  {"en0", leakcheck::InterfaceKind::InterfacePhysical},
                  {"utun4", leakcheck::InterfaceKind::InterfaceTunnel},
                  {"lo0", leakcheck::InterfaceKind::InterfaceLoopback}};
            },
        .Getenv = Env({}),
    };
    const auto facts = CollectFacts(base::Context::Background(), deps);
    // Where the expected name is utun4, the table has overruled a lookup that said en0.
    EXPECT_EQ(facts.DefaultRouteV4.Name, c.v4) << c.label;
    EXPECT_EQ(facts.DefaultRouteV6.Name, c.v6) << c.label;
    // The lookup's own answer is kept even in the rows where the table disagrees with it.
    EXPECT_EQ(facts.ProbeRouteV4, "en0") << c.label;
    // Each table has a ::/0 route, so IPv6 is present in all rows, whichever interface carries it.
    EXPECT_EQ(facts.IPv6DefaultPresent, tristate::Tristate::True) << c.label;
    // The WebRTC addresses equal the two exits and the canvas values differ, the same in each row,
    // so differences between verdicts come from the machine's facts alone.
    const leakcheck::BrowserReport browser{.UserAgent = "Mozilla/5.0",
                                           .ExitV4 = "45.67.89.1",
                                           .ExitV6 = "2001:db8:2::2",
                                           .SRFLX = {"45.67.89.1", "2001:db8:2::2"},
                                           .CanvasA = "a",
                                           .CanvasB = "b"};
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const leakcheck::Report report = leakcheck::Judge(base::ZonedTime{now, 0}, browser, facts);
    for (const auto& [id, verdict] : c.verdicts) {
      auto found = std::find_if(report.Findings.begin(), report.Findings.end(),
                                [&id](const leakcheck::Finding& f) { return f.ID == id; });
      // An ASSERT, because the next line dereferences the iterator and must not run on end().
      ASSERT_NE(found, report.Findings.end()) << id;
      EXPECT_EQ(leakcheck::String(found->Verdict), verdict) << c.label << ": " << id << ": " << found->Summary;
    }
    EXPECT_EQ(report.AnomalyCount, c.anomalies) << c.label;
  }
}

// A link-local resolver's network is on every interface; its zone, through the lookup, names
// the one. Any other resolver is the table's.
TEST(CollectFactsTest, ALinkLocalResolverIsLookedUpAndOthersComeFromTheTable) {
  // The lookup says utun4 for everything while the table's default is en0, so each result shows
  // which of the two sources it came from.
  FactDeps deps{
      .LookupRoute = [](const base::Context&, std::string_view, bool) -> base::Result<std::string> {
        return std::string("utun4");
      },
      .InspectDNS = [](const base::Context&) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{"fe80::1%utun4", "2001:db8:53::1", "127.0.0.1"};
      },
      .ListRoutes = [](const base::Context&) -> base::Result<std::vector<RouteEntry>> {
        // Both interfaces hold the fe80:: network, so the table alone could not choose between
        // them.
        return std::vector<RouteEntry>{{.Destination = "fe80::%en0/64", .Interface = "en0", .OnLink = true},
                                       {.Destination = "fe80::%utun4/64", .Interface = "utun4", .OnLink = true},
                                       {.Destination = "::/0", .Interface = "en0"}};
      },
      .Getenv = Env({}),
  };
  const auto facts = CollectFacts(base::Context::Background(), deps);
  // 2001:db8:53::1 matches ::/0 in the table and gets en0. The zoned link-local address and the
  // loopback one go to the lookup and get utun4.
  EXPECT_EQ(facts.DNSServerEgress, (std::map<std::string, std::string>{
                                       {"fe80::1%utun4", "utun4"}, {"2001:db8:53::1", "en0"}, {"127.0.0.1", "utun4"}}));
  // The default route comes from the table, the probe's from the lookup, side by side in one
  // result.
  EXPECT_EQ(facts.DefaultRouteV6.Name, "en0");
  EXPECT_EQ(facts.ProbeRouteV6, "utun4");
}

// With no table source, the lookup's error reaches the IPv6 decision. It says that the tool could
// not run, not that there is no route, so the state stays Unknown.
TEST(CollectFactsTest, ALookupThatFailsOtherwiseLeavesIPv6Unknown) {
  FactDeps deps{.LookupRoute = [](const base::Context&, std::string_view, bool) -> base::Result<std::string> {
                  return base::Fail(base::Error("exec: \"route\": executable file not found in $PATH"));
                },
                .InspectDNS = [](const base::Context&) -> base::Result<std::vector<std::string>> {
                  return base::Fail(base::Error("本平台不支持 DNS 观测"));
                },
                .Getenv = Env({})};
  auto facts = CollectFacts(base::Context::Background(), deps);
  EXPECT_EQ(facts.IPv6DefaultPresent, tristate::Tristate::Unknown);
  EXPECT_EQ(facts.DefaultRouteV6.Err, "exec: \"route\": executable file not found in $PATH");
  // The source's message is passed through unchanged, text outside ASCII included.
  EXPECT_EQ(facts.DNSErr, "本平台不支持 DNS 观测");
}

// The words are searched for anywhere in the message, so a prefix such as "exit status 1:" does
// not matter.
TEST(IsNoRouteErrorTest, MatchesTheRouteCommandsWordsInAnyCase) {
  EXPECT_TRUE(detail::IsNoRouteError(base::Error("exit status 1: route: writing to routing socket: No Route To Host")));
  EXPECT_TRUE(detail::IsNoRouteError(base::Error("NETWORK IS UNREACHABLE")));
  EXPECT_TRUE(detail::IsNoRouteError(base::Error("host is down")));
  // An exit status alone says nothing about routes.
  EXPECT_FALSE(detail::IsNoRouteError(base::Error("exit status 2")));
  // A command that exited with a failure keeps its standard error as the cause.
  EXPECT_TRUE(detail::IsNoRouteError(
      base::Error("exit status 1").WithCause(base::Error("route: writing to routing socket: not in table"))));
  // Having a cause is not enough; its text must hold one of the known phrases.
  EXPECT_FALSE(detail::IsNoRouteError(base::Error("exit status 1").WithCause(base::Error("route: bad address"))));
}

}  // namespace
}  // namespace trelm::leakserve
