/*
 * Runs one table of samples through two layers: the plain split into fields, then the kill
 * switch's parse, which accepts or refuses the gateway found there. The first test pins the
 * fields, the second the address or the exact error text.
 */
#include "guardian/barrier/default_route.h"

#include <map>

#include <gtest/gtest.h>

#include "guardian/barrier/default_route_samples.h"
#include "guardian/barrier/plan.h"

namespace trelm::guardian {
namespace {

TEST(DefaultRouteTest, SharedReadingOfEachSample) {
  for (const auto& sample : samples::DefaultRouteSamples()) {
    EXPECT_EQ(ReadDefaultRoute(sample.output), sample.lines) << sample.name;
  }
}

// The kill switch's gateway from the same samples the underlay observer reads.
TEST(DefaultRouteTest, BarrierGatewayFromEachSample) {
  // One string per sample serves both outcomes, an accepted address or an error message, because
  // the check below compares whichever the parse returned.
  const std::map<std::string, std::string> want = {
      {"wifi", "192.168.1.1"},
      {"other_vpn",
       "default route via utun3 has no gateway (point-to-point tunnel: another VPN likely owns "
       "the default route)"},
      {"ipv6_gateway", "invalid default gateway: \"fe80::1%en0\" is not an IPv4 address"},
      {"mapped_gateway", "invalid default gateway: \"::ffff:10.0.0.1\" is not an IPv4 address"},
      {"loopback", "127.0.0.1"},
      {"two_gateways", "10.0.0.254"},
      {"glued", "10.1.2.3"},
      {"not_in_table", "default gateway not found"},
      {"empty", "default gateway not found"},
  };
  for (const auto& sample : samples::DefaultRouteSamples()) {
    auto gateway = parseDefaultGateway(sample.output);
    // at() throws on an unknown name, so this stops first and names the sample that has no
    // expectation.
    ASSERT_TRUE(want.contains(sample.name)) << sample.name;
    EXPECT_EQ(gateway ? *gateway : gateway.error().message(), want.at(sample.name)) << sample.name;
  }
}

}  // namespace
}  // namespace trelm::guardian
