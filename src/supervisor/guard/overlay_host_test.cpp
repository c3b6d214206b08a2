/*
 * Feeds one change log a series of tenant lists and checks that a line appears only when the set
 * differs.
 */
#include "supervisor/guard/overlay_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace trelm::supervisor {
namespace {

TEST(OverlayChangeLog, LogsOnlyWhenThePresentSetChanges) {
  const auto table = overlay::Tenants();
  const std::vector<overlay::Tenant> both = {table[1], table[0]};
  const std::vector<overlay::Tenant> none;
  base::LogCapture log;
  OverlayChangeLog change;
  // The first empty list matches the initial state and logs nothing. The names come out sorted
  // although both holds them in reversed table order.
  for (const auto* present : {&none, &both, &both, &none, &none}) change.Log(*present);
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre("overlay coexistence: detected tailscale,zerotier",
                                     "overlay coexistence: no overlay network is detected any "
                                     "more"));
}

}  // namespace
}  // namespace trelm::supervisor
