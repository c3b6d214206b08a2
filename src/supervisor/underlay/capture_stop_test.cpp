#include <gtest/gtest.h>

#include "base/context.h"
#include "supervisor/capture/hijack_fixture.h"
#include "supervisor/underlay/manager.h"

namespace trelm::supervisor {
namespace {

// The reject halves that path recovery puts in place once the network gains IPv6 are the
// capture's too: the stop removes them, and so does the next start after a kill.
TEST_F(HijackTest, RejectHalvesThePathRecoveryAddsAreRemovedAtTheStop) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    platform_.reset();
    auto restore = Platform().Hijack(Tun(), {"1.2.3.4/32"}, {});
    ASSERT_TRUE(restore);
    ASSERT_FALSE(routes_.table.contains("::/1"));
    detail::darwinUnderlayManager underlay;
    underlay.ipv6Capability = []() -> base::Result<bool> { return true; };
    underlay.runner = Platform().RecordingRoutes(
        [this](const base::Context&, const std::string&, const std::vector<std::string>& args) {
          return routes_.Runner()(args);
        });
    ASSERT_TRUE(underlay.BlockIPv6(base::Context::Background()));
    ASSERT_EQ(routes_.table["::/1"], "-reject");
    ASSERT_EQ(routes_.table["8000::/1"], "-reject");
    if (killed) {
      RemoveHijackResidue(System());
    } else {
      (*restore)();
    }
    EXPECT_FALSE(routes_.table.contains("::/1"));
    EXPECT_FALSE(routes_.table.contains("8000::/1"));
    routes_.table.clear();
  }
}

}  // namespace
}  // namespace trelm::supervisor
