/*
 * Checks the destination column against sample pairs and the finished table against one expected
 * text, feeding the formatter parsed JSON instead of live routes.
 */
#include "netstat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/macos_netstat_samples.h"

namespace trelm::standin {
namespace {

TEST(NetstatTest, WritesDestinationsByAddressClassAsMacOSDoes) {
  for (const auto& sample : testsupport::kNetstatDestinations) {
    const auto prefix = ParseIpPrefix(sample.prefix, false);
    ASSERT_TRUE(prefix) << sample.prefix;
    EXPECT_EQ(NetstatDestination(*prefix), sample.shown) << sample.prefix;
  }
  EXPECT_EQ(NetstatDestination(*ParseIpPrefix("2001:db8::/32", true)), "2001:db8::/32");
}

// The Core reads this very text beneath the barrier: the stand-in must print it.
TEST(NetstatTest, PrintsTheBarrierTableTheCoreReads) {
  const auto routes =
      ParseRoutes(nlohmann::json::parse(testsupport::kBarrierLinuxRoutes), false);
  const auto links = ParseLinks(nlohmann::json::parse(testsupport::kBarrierLinuxLinks));
  // Both results are dereferenced next, so the test has to stop here when either sample fails to
  // parse.
  ASSERT_TRUE(routes && links);
  // The heading is added here because FormatRoutingTable returns just one family's section.
  EXPECT_EQ("Routing tables\n\n" + FormatRoutingTable(*routes, *links, false),
            testsupport::kBarrierNetstat);
}

}  // namespace
}  // namespace trelm::standin
