/*
 * Checks that kept tenants come back with their split route, and that a foreign value yields empty
 * lists.
 */
#include "supervisor/guard/overlay_dns.h"

#include <gtest/gtest.h>

namespace trelm::supervisor {
namespace {

TEST(OverlayDNS, SplitRoutesOfTheKeptTenantsAndNothingForAnythingElse) {
  const std::any kept = std::vector<overlay::Tenant>{overlay::Tenants()[0]};
  auto routes = OverlaySplitRoutesForDNS(kept);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Resolver, "100.100.100.100");
  EXPECT_EQ(PresentTenants(kept).size(), 1u);
  // An empty any and one holding a string both fail the cast, which must not throw.
  for (const std::any& other : {std::any(), std::any(std::string("tailnet"))}) {
    EXPECT_TRUE(OverlaySplitRoutesForDNS(other).empty());
    EXPECT_TRUE(PresentTenants(other).empty());
  }
}

}  // namespace
}  // namespace trelm::supervisor
