/*
 * Builds routers from small configurations and checks them at three levels: the contents of the
 * sets, the answers the finished router gives, and the error for a bad egress block. The set
 * checks compare whole lists of prefix texts, so they also pin the order of the entries.
 */
#include "routerbuild/build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelm::routerbuild {
namespace {

base::IPAddr Addr(std::string_view text) { return base::ParseAddr(text).value(); }

// The set must not be null; the texts come in the order Prefixes() gives them.
std::vector<std::string> Texts(const std::shared_ptr<const route::CIDRSet>& set) {
  std::vector<std::string> texts;
  for (const base::IPPrefix& prefix : set->Prefixes()) texts.push_back(prefix.String());
  return texts;
}

route::Explanation ExplainName(const route::Router& router, std::string domain) {
  return router.Explain(route::Meta{.Domain = std::move(domain)});
}

TEST(BuildTest, SplitsRulesIntoDomainAndAddressSets) {
  config::Config config;
  // The entries mix upper case, outer spaces, a zone suffix, a wildcard and a mapped IPv4 address
  // to cover the ways a rule may be written.
  config.rules = {
      {.direct = {"Example.COM", " 10.1.2.3/8 ", "192.0.2.7", "fe80::1%en0", "*.cdn.test"},
       .proxy = {"a.example.com", "::ffff:1.2.3.4", "2001:db8::/32"}},
      {.direct = {"203.0.113.0/24"}, .via = "office", .cidr = {"10.8.0.0/16"}},
  };
  config.SharedRules = {
      {.direct = {"shared.test", "198.51.100.0/24"}, .proxy = {"p.shared.test", "192.0.2.0/24"},
       .via = "shared-egress", .cidr = {"10.9.0.0/16"}},
  };
  auto router = Build(config, {"baidu.com", "# comment"}, {"114.0.0.0/8", "1.2.3.4"});
  ASSERT_TRUE(router.has_value()) << router.error().message();

  // The match ignores case, but the rule comes back as the user wrote it.
  EXPECT_EQ(router->UserDirect->MatchRule("x.example.com"), "Example.COM");
  // "*.cdn.test" covers the bare name cdn.test too.
  EXPECT_TRUE(router->UserDirect->Match("cdn.test"));
  EXPECT_FALSE(router->UserDirect->Match("192.0.2.7"));
  EXPECT_EQ(router->UserProxy->MatchRule("a.example.com"), "a.example.com");
  EXPECT_EQ(Texts(router->UserDirectIP),
            (std::vector<std::string>{"10.1.2.3/8", "192.0.2.7/32", "fe80::1/128", "203.0.113.0/24"}));
  EXPECT_EQ(Texts(router->UserProxyIP), (std::vector<std::string>{"::ffff:1.2.3.4/128", "2001:db8::/32"}));

  EXPECT_TRUE(router->SharedDirect->Match("shared.test"));
  EXPECT_TRUE(router->SharedProxy->Match("p.shared.test"));
  EXPECT_EQ(Texts(router->SharedDirectIP), (std::vector<std::string>{"198.51.100.0/24"}));
  EXPECT_EQ(Texts(router->SharedProxyIP), (std::vector<std::string>{"192.0.2.0/24"}));

  // Only user rules give egress entries.
  EXPECT_EQ(router->UserEgress->Names(), (std::vector<std::string>{"office"}));
  EXPECT_EQ(Texts(router->PrivateDirect),
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                      "100.64.0.0/10", "127.0.0.0/8"}));
  // The "# comment" line is not counted as a domain.
  EXPECT_EQ(router->ChinaDomain->Size(), 1u);
  // A bare address in the China list is dropped, unlike one in a rule, which Build first gives its
  // full prefix length.
  EXPECT_EQ(Texts(router->ChinaCIDR), (std::vector<std::string>{"114.0.0.0/8"}));
  EXPECT_FALSE(router->GlobalProxy);
}

TEST(BuildTest, BuiltRouterDecides) {
  config::Config config;
  config.rules = {{.direct = {"a.example.com"}, .proxy = {"example.com", "10.1.0.0/16"}},
                  {.via = " office ", .cidr = {" 10.8.0.0/16 ", "10.8.1.0/24"}},
                  {.via = "  ", .cidr = {"10.7.0.0/16"}}};
  config.SharedRules = {{.direct = {"10.9.0.0/16", "shared.cn"}}};
  auto router = Build(config, {"cn"}, {"114.0.0.0/8"});
  ASSERT_TRUE(router.has_value()) << router.error().message();

  // The narrower direct rule loses, because user proxy is asked before user direct.
  auto got = ExplainName(*router, "a.example.com");
  EXPECT_EQ(got.decision, route::Decision::Proxy);
  EXPECT_EQ(got.reason.Rule, "example.com");
  EXPECT_EQ(route::String(ExplainName(*router, "shared.cn").reason.Source), "shared_direct");
  EXPECT_EQ(route::String(ExplainName(*router, "news.cn").reason.Source), "china_domain");

  const std::pair<std::string_view, std::string_view> by_address[] = {
      {"10.1.2.3", "user_proxy_ip"}, {"10.2.0.1", "private"},      {"10.8.1.9", "user_egress"},
      {"10.7.0.1", "private"},       {"114.1.1.1", "china_cidr"}, {"8.8.8.8", "default"},
  };
  for (const auto& [addr, source] : by_address) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(route::String(router->ExplainIP(Addr(addr)).reason.Source), source);
  }
  EXPECT_EQ(router->EgressFor(Addr("10.8.1.9")), "office");
}

TEST(BuildTest, BadEgressBlockFails) {
  config::Config config;
  // The first block is valid, but /40 exceeds the 32 bits of an IPv4 address, and one bad block
  // fails the whole build.
  config.rules = {{.via = "office", .cidr = {"10.8.0.0/16", "10.8.0.0/40"}}};
  auto router = Build(config, {}, {});
  ASSERT_FALSE(router.has_value());
  // Compares just the start of the message, leaving the detail after the colon free to change.
  EXPECT_TRUE(router.error().message().starts_with("egress set: \"10.8.0.0/40\" 不是合法网段: "))
      << router.error().message();
}

}  // namespace
}  // namespace trelm::routerbuild
