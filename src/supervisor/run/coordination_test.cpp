/*
 * Checks how the transport slots, the failover worker and the final stop fit together, using a
 * table of configurations. No tunnel is ever built: the builder only counts its calls and fails,
 * which lets the test prove that a stopped set refuses a swap before reaching it.
 */
#include "supervisor/run/coordination.h"

#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "supervisor/transport/generation.h"

namespace trelm::supervisor::detail {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The two links differ in host, so the current link shows which one a slot holds.
constexpr char kFirst[] = "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388#first";
constexpr char kSecond[] = "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.2:8388#second";

TEST(CoordinateRunTransports, SlotsFailoverAndTheStopThroughTheSet) {
  struct Case {
    std::vector<std::string> transports;
    bool udp;
    bool failover;
  };
  // The cases are one transport, two transports, and two with a UDP slot. Failover is expected
  // from the second case on, as it needs more than one transport.
  const Case cases[] = {
      {{kFirst}, false, false},
      {{kFirst, kSecond}, false, true},
      {{kFirst, kSecond}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.transports) + (c.udp ? " with udp" : ""));
    base::LogCapture log;
    config::Config cfg;
    cfg.server = kFirst;
    cfg.transports = c.transports;
    // Set in every case, including those without a UDP slot, to show that lifetime.udp alone
    // creates the slot.
    cfg.udp.transport = kSecond;
    // Atomic because the failover worker may call the builder from another thread. It is declared
    // outside the inner block, so it outlives the registry.
    std::atomic<int> builds = 0;
    runMainTransport main{.live = std::make_shared<liveTunnel>(nullptr),
                          .health_timeout = std::chrono::seconds(1),
                          .builder = [&](const std::string&, const std::string&, bool)
                              -> base::Result<std::shared_ptr<tunnel::Tunnel>> {
                            ++builds;
                            return base::Fail(base::Error("no tunnels here"));
                          }};
    runTransportLifetime lifetime{.main = main.live};
    if (c.udp) lifetime.udp = std::make_shared<liveTunnel>(nullptr);
    dialer::Dialer d;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      workerRegistry workers;
      auto transports = coordinateRunTransports(ctx, cfg, d, main, lifetime, workers);
      ASSERT_TRUE(transports->main && transports->set);
      EXPECT_EQ(transports->main->currentLink(), kFirst);
      EXPECT_EQ(transports->udp != nullptr, c.udp);
      if (c.udp) {
        EXPECT_EQ(transports->udp->currentLink(), kSecond);
      }
      // The label comes from the first listed transport and shows the scheme and host without the
      // credentials.
      const auto line = "multi-transport failover enabled: 2 transports, main=shadowsocks@192.0.2.1";
      if (c.failover) {
        EXPECT_THAT(log.Messages(), Contains(line));
      } else {
        // Looks for the bare word in each message, so a differently worded failover line would
        // fail the test too.
        EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("failover"))));
      }

      // "stop transport" stops through the set: afterwards no slot builds anything.
      ASSERT_TRUE(lifetime.stop_set);
      lifetime.stop();
      auto refused = transports->main->swapTo(kSecond);
      ASSERT_FALSE(refused);
      // The particular error matters: the failing builder would also make the swap fail, but with
      // a different error.
      EXPECT_TRUE(base::Is(refused.error(), errTransportGenerationStopped));
      if (c.udp) {
        EXPECT_FALSE(transports->udp->swapTo(kFirst));
      }
      // Counts from the start of the case, so it covers the failover worker as well as the refused
      // swaps.
      EXPECT_EQ(builds, 0);
      // Cancelled before the block ends, so the worker's context is already done when the registry
      // is destroyed.
      cancel();
    }
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
