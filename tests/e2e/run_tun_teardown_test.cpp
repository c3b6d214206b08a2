// The run's TUN device and packet engine close on the event loop, in teardown steps that may
// outlast the run (an abandoned step goes on after Run returned): the steps, not the run, keep
// the loop alive. A real utun in a namespace of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/config.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/lifecycle/ledger.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/run/data_plane.h"
#include "support/netns.h"
#include "tun/event_loop.h"

namespace trelm {
namespace {

using supervisor::detail::engineCounters;
using supervisor::detail::runDataPlane;
using supervisor::detail::teardownLedger;

TEST(RunTUNTeardownTest, TheCloseStepsHoldTheEventLoopOnceTheRunHasLetGoOfIt) {
  testsupport::SkipUnlessRoot();
  if (testing::Test::IsSkipped()) return;
  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  ASSERT_TRUE((*ns)->RunInside([] {
    auto counters = std::make_shared<stats::Counters>();
    const runDataPlane plane{.dialer = std::make_shared<dialer::Dialer>(),
                             .counters = counters,
                             .engine_counters = std::make_shared<engineCounters>(counters),
                             .attribution = [](tun::EngineSettings&) {}};
    supervisor::Options options;
    options.TunName = "utun";
    auto loop = std::make_shared<tun::EventLoop>();
    const std::weak_ptr<tun::EventLoop> watched = loop;
    auto ledger = std::make_unique<teardownLedger>();
    auto handle = supervisor::detail::openRunTUN(config::Config{}, supervisor::DarwinPlatform(), plane,
                                                 nullptr, *ledger, options, std::move(loop));
    ASSERT_TRUE(handle) << handle.error().message();

    EXPECT_FALSE(watched.expired()) << "only the run held the loop its close steps use";
    std::vector<std::string> closed;
    for (const auto& outcome : ledger->unwind()) {
      EXPECT_FALSE(outcome.TimedOut) << outcome.Name;
      EXPECT_EQ(outcome.Panic, "") << outcome.Name;
      closed.push_back(outcome.Name);
    }
    EXPECT_EQ(closed, (std::vector<std::string>{"close engine", "close device hand-over", "close TUN"}));
    ledger.reset();
    EXPECT_TRUE(watched.expired()) << "the steps kept the loop beyond the ledger";
  }));
}

}  // namespace
}  // namespace trelm
