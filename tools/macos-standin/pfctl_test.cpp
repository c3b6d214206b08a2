/*
 * Checks TranslatePfRules by comparing the nft script it returns, as text, with the script each
 * ruleset should become; the tests never run nft or change the machine's own rules. A fixed
 * address lookup takes the place of the real interfaces, so the expected text does not depend on
 * where the tests run. Two rulesets are compared whole, so a change in spacing, line order or rule
 * comments in the translator fails them as well. The other cases look for one fragment, for its
 * absence, or for a refusal.
 */
#include "pfctl.h"

#include <gtest/gtest.h>

namespace trelm::standin {
namespace {

// Two addresses for en0 make the translated rule match a set of sources rather than a single one.
// Any other device has none, which is how the edge test reaches the case without a rule.
std::vector<std::string> Addresses(std::string_view device) {
  if (device == "en0") return {"203.0.113.5", "203.0.113.6"};
  return {};
}

// The prefixes alternate between IPv4 and IPv6, so the translator has to sort them into two sets
// while keeping the order within each family. 2001:db8::7 has no length, which shows that a lone
// address comes out as a /128.
constexpr std::string_view kRules =
    "table <trelm_routed_around> persist { 10.0.0.0/8, 2001:db8::7, 127.0.0.0/8, fc00::/7 }\n"
    "block return-rst out quick on en0 inet proto tcp from (en0) to !<trelm_routed_around> user "
    "!= root\n"
    "block return-icmp out quick on en0 inet proto udp from (en0) to !<trelm_routed_around> user "
    "!= root\n";

// A pf table mixes both families; nftables keeps them in two sets, the inet rules read the
// IPv4 one.
TEST(PfctlStandin, TranslatesTheResetRulesetIntoOneTableOfOurs) {
  // The dots and the slash of the anchor become underscores, since nft does not take them in a
  // bare table name.
  auto script = TranslatePfRules("com.apple/250.trelm", kRules, Addresses);
  ASSERT_TRUE(script) << script.error().message();
  const std::string t = "trelm_pf_com_apple_250_trelm";
  // The order matters to nft: the first add lets the delete succeed when the table does not exist
  // yet, and the delete then clears the old rules before the table is built again. Sets come
  // before the rules that name them with @. The interval flag is what lets a set hold prefixes,
  // and auto-merge lets overlapping ones be loaded. "user != root" turns into skuid != 0.
  EXPECT_EQ(*script,
            "add table inet " + t + "\ndelete table inet " + t + "\nadd table inet " + t + "\n" +
                "add chain inet " + t +
                " out { type filter hook output priority 0; policy accept; }\n"
                "add set inet " + t +
                " trelm_routed_around { type ipv4_addr; flags interval; auto-merge; }\n"
                "add element inet " + t + " trelm_routed_around { 10.0.0.0/8, 127.0.0.0/8 }\n"
                "add set inet " + t +
                " trelm_routed_around/inet6 { type ipv6_addr; flags interval; auto-merge; }\n"
                "add element inet " + t +
                " trelm_routed_around/inet6 { 2001:db8::7/128, fc00::/7 }\n"
                "add rule inet " + t +
                " out oifname \"en0\" meta l4proto tcp ip saddr { 203.0.113.5, 203.0.113.6 } ip "
                "daddr != @trelm_routed_around meta skuid != 0 reject with tcp reset comment "
                "\"block return-rst out quick on en0 inet proto tcp from (en0) to "
                "!<trelm_routed_around> user != root\"\n"
                "add rule inet " + t +
                " out oifname \"en0\" meta l4proto udp ip saddr { 203.0.113.5, 203.0.113.6 } ip "
                "daddr != @trelm_routed_around meta skuid != 0 reject with icmp type "
                "port-unreachable comment \"block return-icmp out quick on en0 inet proto udp "
                "from (en0) to !<trelm_routed_around> user != root\"\n");
}

TEST(PfctlStandin, EdgesOfTheTranslation) {
  // An empty table has no element line; a device without an IPv4 address gets no rule.
  auto quiet = TranslatePfRules(
      "a", "table <t> persist {  }\nblock return-rst out quick on en9 inet proto tcp from (en9) "
           "to !<t> user != root\n",
      Addresses);
  // Neither case is an error: the translation succeeds and leaves out the lines that would have
  // nothing to list.
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->find("add element"), std::string::npos);
  EXPECT_EQ(quiet->find("add rule"), std::string::npos);

  // Text that could change what the nft script does is refused, not passed on.
  const std::pair<const char*, const char*> refused[] = {
      {"table <t> persist { 10.0.0.0/8; flush ruleset }", "stdin:1: syntax error"},
      {"table <t;x> persist { }", "stdin:1: syntax error"},
      {"table <t> persist { fe80::1%en0 }", "stdin:1: syntax error"},
      {"table <t> persist { 2001:db8::/129 }", "stdin:1: syntax error"},
      {"\nblock return-rst out quick on en0\" inet proto tcp from (en0\") to !<t> user != root",
       "stdin:2: syntax error"},
      {"block return-rst out quick on en0 inet proto udp from (en0) to !<t> user != root",
       "stdin:1: syntax error"},
      {"block return-rst out quick on en0 inet proto tcp from (en1) to !<t> user != root",
       "stdin:1: syntax error"},
      {"pass out all", "stdin:1: syntax error"},
  };
  // Each ruleset breaks one rule: a quote in the device would end the quoted oifname, a TCP reset
  // cannot answer UDP, /129 is longer than an IPv6 address, and the two device names must agree.
  // The blank first line still counts, so the fault after it is reported as stdin:2.
  for (const auto& [rules, want] : refused) {
    auto script = TranslatePfRules("a", rules, Addresses);
    // Ends the test on an unexpected success, so the error is read only from a failed result.
    ASSERT_FALSE(script) << rules;
    EXPECT_EQ(script.error().message(), want) << rules;
  }
}

// The deep leak test's block: every packet to and from one address dropped, each direction in
// its own chain; the rule's own text is kept as its comment for "-s rules".
TEST(PfctlStandin, TranslatesTheLeakTestsBlockIntoDropRulesBothWays) {
  // These rules name no table and no device, so the translation needs neither a set nor an
  // interface address.
  auto script = TranslatePfRules("com.apple/251.trelm-leaktest",
                                 "block drop out quick inet from any to 203.0.113.7\n"
                                 "block drop in quick inet from 203.0.113.7 to any\n",
                                 Addresses);
  ASSERT_TRUE(script) << script.error().message();
  const std::string t = "trelm_pf_com_apple_251_trelm_leaktest";
  // The output hook sees only packets this machine sends and the input hook only those it
  // receives, so blocking both ways takes two chains. The far address is the destination on the
  // way out and the source on the way in. There is no skuid match, so root's traffic is dropped
  // too.
  EXPECT_EQ(*script, "add table inet " + t + "\ndelete table inet " + t + "\nadd table inet " + t + "\n" +
                         "add chain inet " + t + " out { type filter hook output priority 0; policy accept; }\n" +
                         "add chain inet " + t + " in { type filter hook input priority 0; policy accept; }\n" +
                         "add rule inet " + t +
                         " out ip daddr 203.0.113.7 drop comment \"block drop out quick inet from any to 203.0.113.7\"\n" +
                         "add rule inet " + t +
                         " in ip saddr 203.0.113.7 drop comment \"block drop in quick inet from 203.0.113.7 to any\"\n");
  auto v6 = TranslatePfRules("a", "block drop out quick inet6 from any to 2001:db8::7\n", Addresses);
  ASSERT_TRUE(v6);
  EXPECT_NE(v6->find("out ip6 daddr 2001:db8::7 drop"), std::string::npos);
  // Refused in turn: an IPv6 address under inet, text after the address, and an "in" rule with the
  // address on the "to" side, where "any" belongs.
  for (std::string_view bad : {"block drop out quick inet from any to 2001:db8::7\n",
                               "block drop out quick inet from any to 203.0.113.7; flush ruleset\n",
                               "block drop in quick inet from any to 203.0.113.7\n"}) {
    EXPECT_FALSE(TranslatePfRules("a", bad, Addresses)) << bad;
  }
}

}  // namespace
}  // namespace trelm::standin
