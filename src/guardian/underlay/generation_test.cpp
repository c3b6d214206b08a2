/*
 * Pins the generation at two levels: the pure functions against fixed texts and digests, and
 * DefaultRouteGenerationSource against route outputs fed in through its two callables. No command
 * is run and no real interface is read, so results do not depend on the machine. The failure cases
 * compare whole messages, which also fixes the order in which Current makes its checks.
 */
#include "guardian/underlay/generation.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "guardian/barrier/default_route_samples.h"

namespace trelm::guardian::underlay {
namespace {

// Each text must be a valid prefix, because the parse result is dereferenced unchecked. An empty
// list gives an empty vector, which stands for an interface without addresses.
std::vector<base::IPPrefix> Prefixes(const std::vector<std::string>& texts) {
  std::vector<base::IPPrefix> out;
  for (const auto& text : texts) out.push_back(*base::ParsePrefix(text));
  return out;
}

// The digests are SHA-256 of the texts computed outside this code base.
TEST(UnderlayGenerationTest, TextAndDigestOfOneNetworkState) {
  struct Case {
    std::string name, interface, gateway;
    std::vector<std::string> prefixes;
    std::string text, generation;
  };
  // The rows build on each other. fe80::1/64 and fe80::2/64 both become fe80::/64, so the
  // duplicates row has the digest of the row before it. Moving from .23 to .24 within one /24
  // changes the digest, because IPv4 keeps the host part. A mapped /104 loses the 96 bits of the
  // mapping prefix and becomes /8.
  const std::vector<Case> cases = {
      {"ipv4 only", "en0", "192.168.1.1", {"192.168.1.23/24"},
       "en0\n192.168.1.1\n192.168.1.23/24", "c5dfce423dde8dab"},
      {"sorted by text, ipv6 cut to its network",
       "en0", "192.168.1.1", {"fe80::1c2d:3e4f:5a6b:7c8d/64", "192.168.1.23/24"},
       "en0\n192.168.1.1\n192.168.1.23/24\nfe80::/64", "012d9e6c9eb82c80"},
      {"duplicates kept once", "en0", "192.168.1.1",
       {"192.168.1.23/24", "fe80::1/64", "192.168.1.23/24", "fe80::2/64"},
       "en0\n192.168.1.1\n192.168.1.23/24\nfe80::/64", "012d9e6c9eb82c80"},
      {"new ipv4 address in the same subnet", "en0", "192.168.1.1",
       {"192.168.1.24/24", "fe80::99/64"},
       "en0\n192.168.1.1\n192.168.1.24/24\nfe80::/64", "1adeed6df31ec38b"},
      {"mapped address and gateway unmapped", "en7", "::ffff:10.0.0.1", {"::ffff:10.0.0.9/104"},
       "en7\n10.0.0.1\n10.0.0.9/8", "52e97227f0ba555b"},
      {"no addresses", "en0", "192.168.1.1", {}, "en0\n192.168.1.1", "b989a451c0dd8f32"},
  };
  for (const auto& c : cases) {
    const auto gateway = *base::ParseAddr(c.gateway);
    auto text = GenerationText(c.interface, gateway, Prefixes(c.prefixes));
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    // The text is compared before the digest: if both differ the canonical form has changed, if
    // only the digest differs the hashing has.
    EXPECT_EQ(*text, c.text) << c.name;
    auto generation = Generation(c.interface, gateway, Prefixes(c.prefixes));
    ASSERT_TRUE(generation) << c.name;
    EXPECT_EQ(*generation, c.generation) << c.name;
  }
}

// The observer reads the same outputs as the kill switch; what it makes of each.
TEST(UnderlayGenerationTest, CurrentFromEachDefaultRouteSample) {
  // Each value is either a generation or a full error message. "wifi" has the digest of the "ipv4
  // only" case above, so both describe the same state. "glued" also has to come from en0 with the
  // same prefix, so its different digest stems from another gateway.
  const std::map<std::string, std::string> want = {
      {"wifi", "c5dfce423dde8dab"},
      {"other_vpn", "observe default route: invalid gateway \"\""},
      {"ipv6_gateway", "observe default route: invalid gateway \"fe80::1%en0\""},
      {"mapped_gateway", "observe interface \"en7\": interface not found"},
      {"loopback", "observe default route: invalid physical interface \"lo0\""},
      {"two_gateways", "observe interface \"en1\": interface not found"},
      {"glued", "dd6d265d82b6159f"},
      {"not_in_table", "observe default route: invalid gateway \"\""},
      {"empty", "observe default route: invalid gateway \"\""},
  };
  for (const auto& sample : samples::DefaultRouteSamples()) {
    DefaultRouteGenerationSource source(
        [&](const base::Context&) -> base::Result<std::string> { return sample.output; },
        [](const std::string& name) -> base::Result<std::vector<base::IPPrefix>> {
          // Only en0 has addresses. A sample that fails with "interface not found" has therefore
          // passed the gateway and interface checks, which is how "mapped_gateway" shows that a
          // mapped gateway is accepted.
          if (name == "en0") return Prefixes({"192.168.1.23/24"});
          return base::Fail(base::Error("interface not found"));
        });
    auto current = source.Current(base::Context::Background());
    // Stops with the sample's name when a sample has no expectation here; at() below would throw
    // without saying which one.
    ASSERT_TRUE(want.contains(sample.name)) << sample.name;
    EXPECT_EQ(current ? *current : current.error().message(), want.at(sample.name)) << sample.name;
  }
}

TEST(UnderlayGenerationTest, FailuresOfTheSourcesNameTheirStep) {
  struct Case {
    std::string name;
    base::Result<std::string> route;
    base::Result<std::vector<base::IPPrefix>> prefixes;
    std::string error;
  };
  // Rows that must fail before the addresses are read carry a successful, empty prefix list, so
  // their error can only come from the route steps. "UTUN4" shows that an upper-case tunnel name
  // is refused too and is quoted as it was read.
  const std::vector<Case> cases = {
      {"route command fails", base::Fail(base::Error("exit status 1: not in table")),
       Prefixes({}), "observe default route: exit status 1: not in table"},
      {"ipv6 gateway", "gateway: 2001:db8::1\ninterface: en0\n", Prefixes({}),
       "observe default route: invalid gateway \"2001:db8::1\""},
      {"tunnel interface", "gateway: 10.0.0.1\ninterface: UTUN4\n", Prefixes({}),
       "observe default route: invalid physical interface \"UTUN4\""},
      {"address list fails", "gateway: 10.0.0.1\ninterface: en0\n",
       base::Fail(base::Error("getifaddrs: no memory")),
       "observe interface \"en0\": getifaddrs: no memory"},
  };
  for (const auto& c : cases) {
    DefaultRouteGenerationSource source([&](const base::Context&) { return c.route; },
                                        [&](const std::string&) { return c.prefixes; });
    auto current = source.Current(base::Context::Background());
    ASSERT_FALSE(current) << c.name;
    EXPECT_EQ(current.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace trelm::guardian::underlay
