/*
 * Pins down which inputs make a valid snapshot, what its canonical form looks like and when its
 * generation changes. Most cases go through newUnderlaySnapshot, so checking, normalising, sorting
 * and hashing are exercised together. One fixed digest guards the exact text that is hashed, while
 * the other generation tests only compare values with each other.
 */
#include "supervisor/underlay/snapshot.h"

#include <gtest/gtest.h>

namespace trelm::supervisor::detail {
namespace {

// Both helpers dereference the parse result unchecked, so they take only literals that parse.
base::IPAddr Addr(std::string_view text) { return *base::ParseAddr(text); }
base::IPPrefix Prefix(std::string_view text) { return *base::ParsePrefix(text); }

TEST(UnderlaySnapshotTest, PhysicalInterfaces) {
  struct Case { std::string_view name; bool physical; };
  for (const auto& c : std::vector<Case>{{"en0", true}, {"en1", true}, {"utun3", false},
                                         {"UTUN3", false}, {"lo0", false}, {"", false}}) {
    EXPECT_EQ(physicalUnderlayInterface(c.name), c.physical) << c.name;
  }
}

TEST(UnderlaySnapshotTest, CanonicalForm) {
  // Four prefixes go in and three come out: the repeated IPv4 one collapses, the mapped /120 turns
  // into a /24, and the IPv6 one loses its host bits. The padded name and the mapped gateway are
  // normalised on the way.
  auto s = newUnderlaySnapshot(" en0 ", Addr("::ffff:192.168.1.1"),
                               {Prefix("fe80::1c2a:5bff:fe01:2/64"), Prefix("192.168.1.23/24"),
                                Prefix("192.168.1.23/24"), Prefix("::ffff:10.0.0.5/120")});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Interface, "en0");
  EXPECT_EQ(s->Gateway.String(), "192.168.1.1");
  std::vector<std::string> texts;
  for (const auto& p : s->LocalCIDRs) texts.push_back(p.String());
  // Text order puts "10." before "192." and digits before the "f" of the IPv6 prefix, whatever
  // order the input had.
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5/24", "192.168.1.23/24", "fe80::/64"}));
  EXPECT_EQ(s->Generation.size(), 16u);
  EXPECT_EQ(s->Generation.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(UnderlaySnapshotTest, RefusedInputs) {
  // Each case spoils exactly one input and keeps the other two valid, so the expected message
  // shows which check refused it.
  struct Case { std::string_view iface, gw, prefix, message; };
  std::vector<Case> cases = {
      {"utun3", "192.168.1.1", "192.168.1.2/24", "underlay interface \"utun3\" is not physical"},
      {"", "192.168.1.1", "192.168.1.2/24", "underlay interface \"\" is not physical"},
      {"en0", "fe80::1", "192.168.1.2/24",
       "underlay gateway \"fe80::1\" is not a physical IPv4 gateway"},
      {"en0", "127.0.0.1", "192.168.1.2/24",
       "underlay gateway \"127.0.0.1\" is not a physical IPv4 gateway"},
      {"en0", "0.0.0.0", "192.168.1.2/24",
       "underlay gateway \"0.0.0.0\" is not a physical IPv4 gateway"},
      {"en0", "224.0.0.1", "192.168.1.2/24",
       "underlay gateway \"224.0.0.1\" is not a physical IPv4 gateway"},
      {"en0", "", "192.168.1.2/24", "underlay gateway \"invalid IP\" is not a physical IPv4 gateway"},
      {"en0", "192.168.1.1", "::ffff:10.0.0.0/80",
       "invalid mapped IPv4 underlay prefix \"::ffff:10.0.0.0/80\""},
      {"en0", "192.168.1.1", "", "invalid local underlay prefix \"invalid Prefix\""},
  };
  for (const auto& c : cases) {
    // Empty text selects a default-constructed, invalid address or prefix, which the parsing
    // helpers could not supply.
    base::IPAddr gw = c.gw.empty() ? base::IPAddr() : Addr(c.gw);
    base::IPPrefix prefix = c.prefix.empty() ? base::IPPrefix() : Prefix(c.prefix);
    auto s = newUnderlaySnapshot(c.iface, gw, {prefix});
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(UnderlaySnapshotTest, GenerationFollowsTheNetworkOnly) {
  // Dereferences the snapshot without a check, so every call has to describe a valid network.
  auto gen = [](std::string_view iface, std::string_view gw, std::vector<std::string_view> ps) {
    std::vector<base::IPPrefix> prefixes;
    for (auto p : ps) prefixes.push_back(Prefix(p));
    return newUnderlaySnapshot(iface, Addr(gw), prefixes)->Generation;
  };
  std::string base = gen("en0", "192.168.1.1", {"192.168.1.23/24", "fe80::1/64"});
  // The same network with a padded name, a mapped gateway, reordered prefixes and a duplicate must
  // hash alike.
  EXPECT_EQ(base, gen(" en0", "::ffff:192.168.1.1", {"fe80::1/64", "192.168.1.23/24",
                                                      "192.168.1.23/24"}));
  EXPECT_EQ(base, gen("en0", "192.168.1.1", {"192.168.1.23/24", "fe80::99/64"}))
      << "an IPv6 address moving within its prefix is the same network";
  EXPECT_NE(base, gen("en1", "192.168.1.1", {"192.168.1.23/24", "fe80::1/64"}));
  EXPECT_NE(base, gen("en0", "192.168.1.254", {"192.168.1.23/24", "fe80::1/64"}));
  EXPECT_NE(base, gen("en0", "192.168.1.1", {"192.168.1.24/24", "fe80::1/64"}));
  EXPECT_NE(base, gen("en0", "192.168.1.1", {"192.168.1.23/24"}));
}

TEST(UnderlaySnapshotTest, GenerationIsTheDigestOfTheCanonicalTexts) {
  // SHA-256("en0\n10.0.0.1\n10.0.0.2/24") begins with these 8 bytes.
  auto s = newUnderlaySnapshot("en0", Addr("10.0.0.1"), {Prefix("10.0.0.2/24")});
  ASSERT_TRUE(s);
  // A new separator, field order, hash or digest length breaks this value even when the
  // comparisons between generations still hold.
  EXPECT_EQ(s->Generation, "b25b717d952ad691");
}

}  // namespace
}  // namespace trelm::supervisor::detail
