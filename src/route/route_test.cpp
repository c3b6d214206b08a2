/*
 * Tests the router and the domain, address and egress sets it consults. FullRouter builds a router
 * whose sets overlap, so a query can match several of them and the answer shows which is asked
 * first. A table of queries then goes through Explain and Decide, and bare addresses also through
 * ExplainIP and DecideIP, which must agree. The other tests feed small lists to each set and check
 * parsing, precedence and printed names.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "route/router.h"

namespace trelm::route {
namespace {

// Empty text stands for a flow without a destination and gives the invalid address. Text that does
// not parse marks the test as failed but still returns an invalid address, so the remaining cases
// run.
base::IPAddr Addr(std::string_view text) {
  if (text.empty()) return {};
  auto addr = base::ParseAddr(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(base::IPAddr());
}

std::shared_ptr<const DomainSet> Domains(std::vector<std::string> patterns) {
  return std::make_shared<const DomainSet>(NewDomainSet(patterns));
}

std::shared_ptr<const CIDRSet> Blocks(std::vector<std::string> lines) {
  return std::make_shared<const CIDRSet>(NewCIDRSet(lines));
}

Router FullRouter() {
  auto egress = NewEgressSet({{"office", "10.8.0.0/16"},
                              {"lab", "10.8.1.0/24"},
                              {"v6lab", "2001:db8:e::/48"}});
  // The ASSERT macros need a function returning void, so a failure here is only recorded and the
  // dereference below still runs.
  EXPECT_TRUE(egress.has_value());
  // Designated initialisers must follow the order in which the members are declared, which is not
  // the order of precedence: UserDirect stands before UserProxy, yet the proxy set is asked first.
  return Router{
      .UserDirect = Domains({"a.example.com", "direct.test", "both.test"}),
      .UserProxy = Domains({"example.com", "*.Proxy.Test"}),
      .UserEgress = std::make_shared<const EgressSet>(*egress),
      .UserDirectIP = Blocks({"203.0.113.0/24", "10.1.2.0/24", "2001:db8:2::/48"}),
      .UserProxyIP = Blocks({"10.1.0.0/16", "2001:db8:1::/48", "1.2.3.4/32"}),
      .SharedDirect = Domains({"shared-direct.test", "shared-direct.cn"}),
      .SharedProxy = Domains({"shared-proxy.test", "both.test", "shared-proxy.cn"}),
      .SharedDirectIP = Blocks({"192.0.2.0/24", "198.51.100.128/25"}),
      .SharedProxyIP = Blocks({"198.51.100.0/24", "172.16.5.0/24"}),
      .PrivateDirect = Blocks({DefaultPrivateCIDRs.begin(), DefaultPrivateCIDRs.end()}),
      .ChinaDomain = Domains({"cn", "baidu.com"}),
      .ChinaCIDR = Blocks({"114.0.0.0/8", "240e::/20", "192.0.2.0/24", "10.0.0.0/8"}),
  };
}

struct DecisionCase {
  std::string domain;
  std::string ip;
  bool global;
  Decision decision;
  // Held as printed text and compared through String, so a case checks the name along with the
  // source.
  std::string source;
  std::string rule;
};

TEST(RouterTest, ExplainFollowsTheDecisionOrder) {
  const DecisionCase cases[] = {
      // Domain rules: user proxy, user direct, shared proxy, shared direct, China.
      {"example.com", "", false, Decision::Proxy, "user_proxy", "example.com"},
      {"a.example.com", "", false, Decision::Proxy, "user_proxy", "example.com"},
      {"x.proxy.test", "", false, Decision::Proxy, "user_proxy", "*.Proxy.Test"},
      {"proxy.test", "", false, Decision::Proxy, "user_proxy", "*.Proxy.Test"},
      {"notexample.com", "", false, Decision::Proxy, "default", ""},
      {"WWW.Direct.Test", "", false, Decision::Direct, "user_direct", "direct.test"},
      {"direct.test.", "", false, Decision::Direct, "user_direct", "direct.test"},
      {"both.test", "", false, Decision::Direct, "user_direct", "both.test"},
      {"api.shared-proxy.test", "", false, Decision::Proxy, "shared_proxy", "shared-proxy.test"},
      {"shared-direct.test", "", false, Decision::Direct, "shared_direct", "shared-direct.test"},
      {"shared-proxy.cn", "", false, Decision::Proxy, "shared_proxy", "shared-proxy.cn"},
      {"shared-direct.cn", "", false, Decision::Direct, "shared_direct", "shared-direct.cn"},
      {"www.baidu.com", "", false, Decision::Direct, "china_domain", ""},
      {"news.cn", "", false, Decision::Direct, "china_domain", ""},
      // A name decides alone, whatever its address says.
      {"example.org", "203.0.113.5", false, Decision::Proxy, "default", ""},
      {"www.baidu.com", "1.2.3.4", false, Decision::Direct, "china_domain", ""},
      {"example.org", "10.8.1.5", false, Decision::Proxy, "default", ""},
      // Address rules: egress, user proxy, user direct, private, shared, China.
      {"", "10.8.1.5", false, Decision::Via, "user_egress", "office"},
      {"", "::ffff:10.8.0.1", false, Decision::Via, "user_egress", "office"},
      {"", "2001:db8:e::1", false, Decision::Via, "user_egress", "v6lab"},
      {"", "10.1.2.3", false, Decision::Proxy, "user_proxy_ip", ""},
      {"", "1.2.3.4", false, Decision::Proxy, "user_proxy_ip", ""},
      {"", "2001:db8:1::5", false, Decision::Proxy, "user_proxy_ip", ""},
      {"", "203.0.113.9", false, Decision::Direct, "user_direct_ip", ""},
      {"", "2001:db8:2::5", false, Decision::Direct, "user_direct_ip", ""},
      {"", "10.2.0.1", false, Decision::Direct, "private", ""},
      {"", "192.168.1.1", false, Decision::Direct, "private", ""},
      // A private address stays direct even under a shared proxy rule.
      {"", "172.16.5.9", false, Decision::Direct, "private", ""},
      {"", "172.16.5.9", true, Decision::Direct, "private", ""},
      {"", "198.51.100.200", false, Decision::Proxy, "shared_proxy_ip", ""},
      {"", "192.0.2.1", false, Decision::Direct, "shared_direct_ip", ""},
      {"", "114.114.114.114", false, Decision::Direct, "china_cidr", ""},
      {"", "240e::1", false, Decision::Direct, "china_cidr", ""},
      {"", "8.8.8.8", false, Decision::Proxy, "default", ""},
      {"", "2001:4860::8888", false, Decision::Proxy, "default", ""},
      // Mapped and zoned forms do not match the address sets.
      {"", "::ffff:203.0.113.9", false, Decision::Proxy, "default", ""},
      {"", "2001:db8:2::5%en0", false, Decision::Proxy, "default", ""},
      // Neither domain nor valid address.
      {"", "", false, Decision::Proxy, "default", ""},
      // The global switch skips both China sets and nothing else.
      {"www.baidu.com", "", true, Decision::Proxy, "default", ""},
      {"", "114.114.114.114", true, Decision::Proxy, "default", ""},
      {"", "240e::1", true, Decision::Proxy, "default", ""},
      {"direct.test", "", true, Decision::Direct, "user_direct", "direct.test"},
      {"shared-direct.cn", "", true, Decision::Direct, "shared_direct", "shared-direct.cn"},
      {"", "10.2.0.1", true, Decision::Direct, "private", ""},
      {"", "192.0.2.1", true, Decision::Direct, "shared_direct_ip", ""},
      {"", "203.0.113.9", true, Decision::Direct, "user_direct_ip", ""},
      {"", "10.8.1.5", true, Decision::Via, "user_egress", "office"},
  };
  Router router = FullRouter();
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.ip + (c.global ? " global" : ""));
    // One router serves all cases, so the switch is set in every round and cannot carry over from
    // the one before.
    router.GlobalProxy = c.global;
    const Meta meta{.Domain = c.domain, .IP = Addr(c.ip), .Port = 443};
    const Explanation got = router.Explain(meta);
    EXPECT_EQ(got.decision, c.decision);
    EXPECT_EQ(String(got.reason.Source), c.source);
    EXPECT_EQ(got.reason.Rule, c.rule);
    EXPECT_EQ(router.Decide(meta), c.decision);
    // The address-only calls can be compared only when no name is present, since a name would
    // decide without looking at the address.
    if (c.domain.empty() && meta.IP.IsValid()) {
      const Explanation bare = router.ExplainIP(meta.IP);
      EXPECT_EQ(bare.decision, c.decision);
      EXPECT_EQ(bare.reason, got.reason);
      EXPECT_EQ(router.DecideIP(meta.IP), c.decision);
    }
  }
}

// The rule an address answer came from, by the set its source names.
TEST(RouterTest, AnAddressRuleIsNamedByItsPrefix) {
  const Router router = FullRouter();
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.2.3", "10.1.0.0/16"},     {"1.2.3.4", "1.2.3.4/32"},         {"2001:db8:1::5", "2001:db8:1::/48"},
      {"203.0.113.9", "203.0.113.0/24"}, {"198.51.100.200", "198.51.100.0/24"}, {"192.0.2.1", "192.0.2.0/24"},
      {"8.8.8.8", ""},                  {"10.2.0.1", ""},
  };
  for (const auto& [ip, rule] : cases) {
    const Explanation answer = router.ExplainIP(Addr(ip));
    EXPECT_EQ(router.AddressRuleText(answer.reason.Source, Addr(ip)), rule) << ip;
  }
  // UserDirect is the source of domain rules, so it yields no prefix even though the address lies
  // in a user direct block.
  EXPECT_EQ(router.AddressRuleText(Source::UserDirect, Addr("203.0.113.9")), "");
}

TEST(RouterTest, AbsentSetsAreSkipped) {
  const Router empty;
  for (const Meta& meta : {Meta{.Domain = "www.baidu.com"}, Meta{.IP = Addr("10.0.0.1")}, Meta{}}) {
    const Explanation got = empty.Explain(meta);
    EXPECT_EQ(got.decision, Decision::Proxy);
    EXPECT_EQ(got.reason, (Reason{.Source = Source::Default}));
  }
  EXPECT_EQ(empty.EgressFor(Addr("10.8.0.1")), "");

  // A later set still answers when those before it are absent. In FullRouter the private ranges
  // hide this same block.
  const Router china_only{.ChinaCIDR = Blocks({"10.0.0.0/8"})};
  EXPECT_EQ(String(china_only.ExplainIP(Addr("10.0.0.1")).reason.Source), "china_cidr");
}

TEST(RouterTest, EgressFor) {
  const Router router = FullRouter();
  EXPECT_EQ(router.EgressFor(Addr("10.8.1.5")), "office");
  // The zone does not get in the way here, although a zoned address matches nothing in a CIDRSet.
  EXPECT_EQ(router.EgressFor(Addr("2001:db8:e::1%en0")), "v6lab");
  EXPECT_EQ(router.EgressFor(Addr("8.8.8.8")), "");
  EXPECT_EQ(router.EgressFor(base::IPAddr()), "");
  EXPECT_EQ(EgressFor(&router, Addr("10.8.0.1")), "office");
  // The free function accepts a null router and answers as if no egress matched.
  EXPECT_EQ(EgressFor(nullptr, Addr("10.8.0.1")), "");
}

TEST(DomainSetTest, SuffixAndRuleText) {
  const DomainSet set = NewDomainSet({"  Example.COM ", "*.example.com", "a.Example.com", "*.wild.test",
                                      "trailing.test.", "", "   ", "# comment", "*.", "*.#x"});
  // Ten patterns leave four suffixes: example.com, a.example.com, wild.test and "trailing.test."
  // with its dot. The second pattern repeats the first suffix, and the last five are blank or
  // comments once trimmed and stripped.
  EXPECT_EQ(set.Size(), 4u);
  struct Case {
    std::string domain;
    std::optional<std::string> rule;
  } cases[] = {
      {"example.com", "Example.COM"},
      {"EXAMPLE.com.", "Example.COM"},
      {"deep.b.example.com", "Example.COM"},
      {"x.a.example.com", "a.Example.com"},  // the longest suffix answers
      {"wild.test", "*.wild.test"},
      {"x.wild.test", "*.wild.test"},
      {"badexample.com", std::nullopt},
      {"com", std::nullopt},
      {"trailing.test", std::nullopt},
      {"trailing.test.", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  // A query loses its trailing dot but a stored suffix keeps it, so neither spelling of
  // trailing.test can match. badexample.com is cut only at dots, which leaves com and never
  // example.com.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(set.MatchRule(c.domain), c.rule);
    EXPECT_EQ(set.Match(c.domain), c.rule.has_value());
  }
}

TEST(CIDRSetTest, ChinaListLines) {
  const CIDRSet set = NewCIDRSet({"# China blocks", "", "   ", "1.2.3.4", " 1.2.3.0/24 ", "10.1.2.3/8",
                                  "not a block", "240e::/20", "#5.5.5.0/24"});
  ASSERT_EQ(set.Prefixes().size(), 3u);
  EXPECT_EQ(set.Prefixes()[0].String(), "1.2.3.0/24");
  EXPECT_EQ(set.Prefixes()[1].String(), "10.1.2.3/8");  // kept as written
  EXPECT_EQ(set.Prefixes()[2].String(), "240e::/20");

  EXPECT_TRUE(set.Contains(Addr("1.2.3.4")));
  EXPECT_TRUE(set.Contains(Addr("10.200.0.1")));
  // A /20 fixes the first group and four bits of the second, so 240e:: up to 240e:fff: and all
  // below it are inside.
  EXPECT_TRUE(set.Contains(Addr("240e:1::1")));
  EXPECT_FALSE(set.Contains(Addr("5.5.5.5")));
  EXPECT_FALSE(set.Contains(Addr("::ffff:1.2.3.4")));
  EXPECT_FALSE(set.Contains(Addr("240e::1%en0")));
  EXPECT_FALSE(set.Contains(base::IPAddr()));
}

TEST(EgressSetTest, FirstListedEntryWins) {
  auto set = NewEgressSet({{" a ", " 10.0.0.0/8 "}, {"b", "10.1.2.3/16"}, {"a", "192.0.2.0/24"}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->Entries().size(), 3u);
  EXPECT_EQ(set->Entries()[1].prefix.String(), "10.1.0.0/16");  // masked
  EXPECT_EQ(set->Lookup(Addr("10.1.0.1")), "a");
  EXPECT_EQ(set->Lookup(Addr("::ffff:192.0.2.9")), "a");
  EXPECT_EQ(set->Lookup(Addr("11.0.0.1")), std::nullopt);
  EXPECT_EQ(set->Lookup(base::IPAddr()), std::nullopt);
  // The name "a" has two blocks but is reported once, at its first place.
  EXPECT_EQ(set->Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(EgressSet().Names().empty());
}

TEST(EgressSetTest, Errors) {
  // The first pair is valid, yet the call fails as a whole. The name counts as empty only after
  // trimming, and the message quotes the block trimmed too.
  auto unnamed = NewEgressSet({{"a", "10.0.0.0/8"}, {"  ", " 10.2.0.0/16 "}});
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().message(), "egress set: 网段 \"10.2.0.0/16\" 没有出口名");

  auto bad = NewEgressSet({{"a", "10.0.0.0/33"}});
  ASSERT_FALSE(bad.has_value());
  // The cause is taken from the parser itself, so the test fixes how the message is put together
  // and not the parser's own wording.
  const std::string cause = base::ParsePrefix("10.0.0.0/33").error().message();
  EXPECT_EQ(bad.error().message(), "egress set: \"10.0.0.0/33\" 不是合法网段: " + cause);

  EXPECT_FALSE(NewEgressSet({{"a", "10.0.0.1"}}).has_value());  // a block needs a length
}

TEST(VocabularyTest, Names) {
  // The enum has a fixed underlying type, so casting 7 is well defined and reaches the fallback
  // name.
  const std::pair<Decision, std::string_view> decisions[] = {
      {Decision::Direct, "direct"}, {Decision::Proxy, "proxy"}, {Decision::Block, "block"},
      {Decision::NeedResolve, "need-resolve"}, {Decision::Via, "via"}, {static_cast<Decision>(7), "unknown"},
  };
  for (const auto& [decision, name] : decisions) EXPECT_EQ(String(decision), name);
  EXPECT_EQ(fmt::format("{}", Decision::NeedResolve), "need-resolve");

  // The position in this table is the enumerator's number, so reordering or renumbering Source
  // breaks the loop below.
  const std::string_view sources[] = {
      "default",         "user_proxy",    "user_direct",    "china_domain", "user_proxy_ip",
      "user_direct_ip",  "private",       "china_cidr",     "split_dns",    "user_egress",
      "server",          "shared_proxy",  "shared_direct",  "shared_proxy_ip", "shared_direct_ip",
  };
  for (int value = 0; value < 15; ++value) {
    const auto source = static_cast<Source>(value);
    SCOPED_TRACE(value);
    EXPECT_EQ(String(source), sources[value]);
    // The numbers are written out instead of the enumerators, so the user group is checked against
    // fixed values: proxy, direct, their two address forms and egress.
    EXPECT_EQ(IsUserRule(source), value == 1 || value == 2 || value == 4 || value == 5 || value == 9);
    EXPECT_EQ(IsSharedRule(source), value >= 11 && value <= 14);
  }
  EXPECT_EQ(String(static_cast<Source>(99)), "default");
  EXPECT_EQ(fmt::format("{}", Source::ChinaCIDR), "china_cidr");
}

}  // namespace
}  // namespace trelm::route
