/*
 * Checks the relay map reader on small hand-written documents, on generated ones around both
 * limits, and the built-in lists by their size and ends. The table test covers what is kept,
 * skipped or refused; the limit test builds its documents with MapOf, because it needs hundreds of
 * distinct addresses.
 */
#include "overlay/relay_map.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace trelm::overlay {
namespace {

// Lets the table list its expected addresses in text order, so the comparison does not depend on
// document order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

TEST(RelayMap, ReadsUsableIPv4NodesWithKeysInAnyCase) {
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> want;  // empty: refused
  };
  const Case cases[] = {
      {"two regions, a shared address once",
       R"({"Regions":{"1":{"Nodes":[{"IPv4":"203.0.113.5"},{"IPv4":"203.0.113.5"}]},)"
       R"("2":{"Nodes":[{"IPv4":"198.51.100.9","IPv6":"2001:db8::1"}]}}})",
       {"198.51.100.9/32", "203.0.113.5/32"}},
      {"keys in other cases, other keys ignored",
       R"({"regions":{"7":{"RegionCode":"x","NODES":[{"ipv4":"192.0.2.200","Name":"n"}]}}})",
       {"192.0.2.200/32"}},
      {"IPv6 only", R"({"Regions":{"1":{"Nodes":[{"IPv6":"2001:db8::1"}]}}})", {}},
      {"mapped and padded forms skipped",
       R"({"Regions":{"1":{"Nodes":[{"IPv4":"::ffff:203.0.113.1"},{"IPv4":"203.0.113.01"}]}}})",
       {}},
      {"private, shared, loopback, catch-all and benchmark refused",
       R"({"Regions":{"1":{"Nodes":[{"IPv4":"10.0.0.1"},{"IPv4":"100.64.0.1"},)"
       R"({"IPv4":"127.0.0.1"},{"IPv4":"0.0.0.0"},{"IPv4":"198.18.0.1"},)"
       R"({"IPv4":"255.255.255.255"},{"IPv4":"224.0.0.1"}]}}})",
       {}},
      {"not JSON", "<html>", {}},
      {"wrong shapes", R"({"Regions":[1,2],"Nodes":{"IPv4":"203.0.113.7"}})", {}},
  };
  for (const auto& c : cases) {
    auto got = RelayMapCIDRs(c.document);
    // An empty list stands for refusal, since a successful result has at least one address.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "the DERP map has no IPv4 nodes") << c.name;
    } else {
      // A refused document becomes an empty list here and shows up as a mismatch under the case
      // name.
      EXPECT_EQ(Sorted(got.value_or(std::vector<std::string>{})), c.want) << c.name;
    }
  }
}

std::string MapOf(int nodes) {
  std::string doc = R"({"Regions":{"1":{"Nodes":[)";
  for (int i = 0; i < nodes; ++i) {
    if (i) doc += ",";
    doc += R"({"IPv4":"203.0.)" + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
           R"("})";
  }
  return doc + "]}}}";
}

TEST(RelayMap, SizeLimits) {
  // Exactly 512 nodes pass and 513 fail, which pins the limit as inclusive.
  EXPECT_EQ(RelayMapCIDRs(MapOf(kRelayMapMaxNodes)).value_or(std::vector<std::string>{}).size(),
            kRelayMapMaxNodes);
  auto too_many = RelayMapCIDRs(MapOf(kRelayMapMaxNodes + 1));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(),
            "the DERP map lists 513 IPv4 nodes, more than the 512 accepted");

  // A document longer than the read limit is cut and does not parse.
  std::string padded = MapOf(1);
  // The padding goes in right after the opening brace, so the cut falls inside its string and
  // leaves the JSON unterminated.
  padded.insert(1, R"("pad":")" + std::string(kRelayMapMaxBytes, 'x') + R"(",)");
  EXPECT_FALSE(RelayMapCIDRs(padded));
}

TEST(RelayMap, BuiltInLists) {
  EXPECT_EQ(BootstrapFallbackCIDRs().size(), 10u);
  auto control = ControlplaneFallbackCIDRs();
  ASSERT_EQ(control.size(), 16u);
  EXPECT_EQ(control.front(), "192.200.0.101/32");
  EXPECT_EQ(control.back(), "192.200.0.116/32");
}

}  // namespace
}  // namespace trelm::overlay
