/*
 * Tests overlay detection and what is derived from it, using made-up host signals and a fake
 * resolver, so no network is needed. Several tests index the built-in table directly: tenants[0]
 * is the one with a DNS resolver but no relay fallbacks, tenants[1] the reverse. Reordering the
 * table therefore breaks them.
 */
#include "overlay/tenant.h"

#include <gtest/gtest.h>

namespace trelm::overlay {
namespace {

// Dereferences without a check, so pass only literals that parse.
base::IPAddr Addr(std::string_view text) { return *base::ParseAddr(text); }

std::vector<std::string> Names(const std::vector<Tenant>& tenants) {
  std::vector<std::string> out;
  for (const auto& t : tenants) out.push_back(t.Name);
  return out;
}

TEST(OverlayDetect, NamesAndAddressesRevealTenantsInTableOrder) {
  struct Case {
    const char* name;
    Signals signals;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", {{"en0", "lo0", "utun3"}, {Addr("192.0.2.4")}}, {}},
      {"name trimmed and lower-cased", {{"  Tailscale0 "}, {}}, {"tailscale"}},
      {"address inside the overlay range", {{"utun4"}, {Addr("100.101.102.103")}}, {"tailscale"}},
      {"address just outside", {{"utun4"}, {Addr("100.128.0.1")}}, {}},
      {"zt interface", {{"ztabcdef12"}}, {"zerotier"}},
      {"both, table order", {{"zt0", "tailscale0"}}, {"tailscale", "zerotier"}},
      {"blank names", {{"", "   "}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(Detect(c.signals)), c.want) << c.name;
}

TEST(OverlaySplitRoutes, OnlyTenantsWithAResolverSortedBySuffix) {
  auto tenants = Tenants();
  // The second tenant has no resolver and so yields no routes.
  EXPECT_EQ(SplitRoutes({tenants[1]}), std::vector<SplitRoute>{});
  EXPECT_EQ(SplitRoutes(tenants), (std::vector<SplitRoute>{{"ts.net", "100.100.100.100"}}));

  // The leading space is deliberate: the expected routes below still contain it, while the
  // all-blank resolver of the next tenant drops that tenant.
  Tenant spaced{.Name = "x", .DNSSuffixes = {"zz.example", "aa.example"}, .Resolver = " 192.0.2.53"};
  Tenant blank{.Name = "y", .DNSSuffixes = {"bb.example"}, .Resolver = "  "};
  EXPECT_EQ(SplitRoutes({spaced, blank, tenants[0]}),
            (std::vector<SplitRoute>{{"aa.example", " 192.0.2.53"},
                                     {"ts.net", "100.100.100.100"},
                                     {"zz.example", " 192.0.2.53"}}));
}

TEST(OverlayRelayBypass, ResolvedUsableAddressesElseFallbacks) {
  auto tenants = Tenants();
  // Listed in text order, as the function returns them, not in the order of the table.
  const std::vector<std::string> fallback = {"103.195.103.66/32", "104.194.8.134/32",
                                             "107.170.197.14/32", "50.7.252.138/32",
                                             "84.17.53.155/32"};
  // The answers are captured by value so the returned resolver can outlive this call. It ignores
  // the host names it is asked for.
  auto answering = [](std::vector<base::IPAddr> answers) -> Resolve {
    return [answers](const std::vector<std::string>&) { return answers; };
  };
  struct Case {
    const char* name;
    std::vector<Tenant> present;
    Resolve resolve;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"mesh alone has no fallback, so nothing", {tenants[0]}, answering({Addr("203.0.113.1")}),
       {}},
      {"no resolver", {tenants[1]}, nullptr, fallback},
      {"only unusable answers",
       {tenants[1]},
       answering({Addr("100.64.1.1"), Addr("198.18.0.7"), Addr("10.1.1.1"), Addr("127.0.0.1"),
                  Addr("169.254.1.1"), Addr("224.0.0.1"), Addr("0.0.0.0")}),
       fallback},
      {"a public answer replaces the fallback, mapped unmapped, repeats dropped",
       {tenants[1]},
       answering({Addr("::ffff:203.0.113.9"), Addr("203.0.113.9"), Addr("2001:4860::8")}),
       {"2001:4860::8/128", "203.0.113.9/32"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayBypassCIDRs(c.present, c.resolve), c.want) << c.name;
}

TEST(OverlayLateTenants, AppearedNamesAndTheirWarning) {
  auto tenants = Tenants();
  // The tenants are passed in reverse to show that the result is sorted by name.
  EXPECT_EQ(TenantsAppearedSince({}, {tenants[1], tenants[0]}),
            (std::vector<std::string>{"tailscale", "zerotier"}));
  EXPECT_EQ(TenantsAppearedSince({tenants[0]}, {tenants[0]}), std::vector<std::string>{});

  EXPECT_EQ(LateTenantWarning({}), stats::Warning{});
  auto warning = LateTenantWarning({"tailscale", "zerotier"});
  EXPECT_EQ(warning.Name, "overlay_started_late");
  EXPECT_EQ(warning.Severity, "warn");
  EXPECT_EQ(warning.Detail,
            "tailscale, zerotier started after trelm did; its relay bypass will catch up on the "
            "next route reinstall, but its DNS namespace is not being resolved");
  EXPECT_EQ(warning.Hint,
            "restart trelm (trelm down && trelm up) to give tailscale, zerotier its DNS split");
  // Fields the warning does not set must keep their defaults.
  EXPECT_TRUE(warning.Apps.empty());
  EXPECT_EQ(warning.Count, 0);
}

}  // namespace
}  // namespace trelm::overlay
