/*
 * Checks the prefix list and the exact ruleset text built from it. Prefixes are compared in their
 * printed form, so a mismatch is readable.
 */
#include "pfreset/rules.h"

#include <gtest/gtest.h>

namespace trelm::pfreset {
namespace {

std::vector<std::string> Texts(const std::vector<base::IPPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

TEST(RoutedAround, MasksKeepsFirstSeenOrderAndSkipsWhatDoesNotParse) {
  struct Case {
    const char* name;
    std::vector<std::string> priv, server, user;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}, {}},
      {"equal after masking", {"10.0.0.0/8"}, {"10.1.2.3/8"}, {}, {"10.0.0.0/8"}},
      {"overlapping lengths both kept", {"10.0.0.0/8"}, {}, {"10.1.0.0/16"},
       {"10.0.0.0/8", "10.1.0.0/16"}},
      {"bare address and white space", {}, {" 203.0.113.9 "}, {"2001:db8::1"},
       {"203.0.113.9/32", "2001:db8::1/128"}},
      {"unparsable left out", {"bogus", "10.0.0.0/33"}, {"example.com"}, {"192.0.2.0/24"},
       {"192.0.2.0/24"}},
      {"group order", {"192.168.0.0/16"}, {"198.51.100.7"}, {"192.168.1.1/16"},
       {"192.168.0.0/16", "198.51.100.7/32"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(RoutedAround(c.priv, c.server, c.user)), c.want) << c.name;
  }
}

TEST(Rules, ThreeLinesNamingTheDeviceAndTheTable) {
  auto prefixes = RoutedAround({"10.0.0.0/8", "198.51.100.7"}, {}, {});
  EXPECT_EQ(Rules("en0", prefixes),
            "table <trelm_routed_around> persist { 10.0.0.0/8, 198.51.100.7/32 }\n"
            "block return-rst out quick on en0 inet proto tcp from (en0) to "
            "!<trelm_routed_around> user != root\n"
            "block return-icmp out quick on en0 inet proto udp from (en0) to "
            "!<trelm_routed_around> user != root\n");
  // An empty list still defines the table, with two spaces between the braces, so the block lines
  // refer to a table that exists and then match every destination.
  EXPECT_TRUE(Rules("en1", {}).starts_with("table <trelm_routed_around> persist {  }\n"));
}

}  // namespace
}  // namespace trelm::pfreset
