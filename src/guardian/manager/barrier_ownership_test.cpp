/*
 * Tests the barrier record of the Manager through a probe that sets and reads its private state,
 * with fakes that log each barrier call as text. A table walks the proof levels through install,
 * release and removal; the tests after it cover merging, generation wrap and the choice of
 * context. The last ones follow a failed start: a barrier is held, opened to the servers and moved
 * to a new gateway.
 */
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using testing::ManagerFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// These are compared with the levels the probe returns, so their numbers must match the Manager's
// own.
enum Proof { kNone = 0, kAttempted = 1, kInstalled = 2, kReleaseFailed = 3, kRemoveFailed = 4 };

// Has a gateway already, so a context made here can be installed without a lookup.
BarrierContext Servers(std::vector<std::string> servers) {
  return BarrierContext{.Gateway = testing::kGateway, .ServerBypass = std::move(servers), .BlockIPv6 = true};
}

class BarrierOwnershipTest : public ManagerFixture {};

// Each row gives a starting level, an operation and whether the fake barrier fails, then the
// level, error, barrier call and generation step expected from it.
TEST_F(BarrierOwnershipTest, EveryProofLevelMovesAsTheRecordSays) {
  enum class Op { kInstall, kRelease, kRemove };
  struct Case {
    std::string name;
    Proof from;
    Op op;
    bool barrier_fails;
    Proof to;
    std::string error;  // empty: success
    // False where the Manager must decide from its record alone, such as a refused release.
    bool runs_barrier;
    // An install advances the generation even when it fails; a release or removal does so only
    // when it succeeds.
    bool advances;
  };
  const std::vector<Case> cases = {
      {"install from none", kNone, Op::kInstall, false, kInstalled, "", true, true},
      {"failed install", kNone, Op::kInstall, true, kAttempted, "route: boom", true, true},
      {"install over a failed removal", kRemoveFailed, Op::kInstall, false, kInstalled, "", true, true},
      {"release", kInstalled, Op::kRelease, false, kNone, "", true, true},
      {"failed release", kInstalled, Op::kRelease, true, kReleaseFailed,
       "release maintenance barrier to Core: route: boom", true, false},
      {"release retried", kReleaseFailed, Op::kRelease, false, kNone, "", true, true},
      {"release of an unproven install", kAttempted, Op::kRelease, false, kAttempted,
       "release maintenance barrier before installation was proven", false, false},
      {"release after a failed removal", kRemoveFailed, Op::kRelease, false, kRemoveFailed,
       "release maintenance barrier before installation was proven", false, false},
      {"release of nothing", kNone, Op::kRelease, false, kNone, "", false, false},
      {"removal of nothing", kNone, Op::kRemove, false, kNone, "", false, false},
      {"removal of an attempt", kAttempted, Op::kRemove, false, kNone, "", true, true},
      {"failed removal", kInstalled, Op::kRemove, true, kRemoveFailed, "remove maintenance barrier: route: boom",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Manager for each row, so no level or generation carries over from the row before.
    Build();
    if (c.from != kNone) {
      probe->setOwned(Servers({"203.0.113.10/32"}));
      probe->setProof(c.from);
      // Set apart from the credential, so an install from here must give 8 to both.
      probe->setGeneration(7);
    }
    const std::uint64_t before = probe->generation();
    // A reference, so the failure is queued in the result list of the one operation under test.
    auto& results = c.op == Op::kInstall   ? barrier->install_results
                    : c.op == Op::kRelease ? barrier->release_results
                                           : barrier->remove_results;
    if (c.barrier_fails) results.push_back(base::Fail(base::Error("route: boom")));
    // Drops what the setup logged; the count below then covers the operation alone.
    calls.Clear();

    base::Status result = c.op == Op::kInstall   ? probe->install(Ctx(), Servers({"203.0.113.10/32"}))
                          : c.op == Op::kRelease ? probe->releaseToCore(Ctx())
                                                 : probe->remove(Ctx());

    EXPECT_EQ(probe->proof(), c.to);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(calls.Calls().size(), c.runs_barrier ? 1u : 0u);
    EXPECT_EQ(probe->generation(), c.advances ? before + 1 : before);
    // Reaching none must clear the whole record, not just the proof, or a later attempt would
    // merge with old routes.
    if (c.to == kNone) {
      EXPECT_EQ(probe->credential(), 0u);
      EXPECT_EQ(probe->owned(), BarrierContext{});
    } else if (c.op == Op::kInstall) {
      EXPECT_EQ(probe->credential(), probe->generation());
    }
  }
}

// The second install repeats one server and adds another. The record keeps the first order and
// appends only the new one, and the removal receives both.
TEST_F(BarrierOwnershipTest, AttemptsMergeSoARemovalDeletesEveryServerRoute) {
  Build();
  ASSERT_TRUE(probe->install(Ctx(), Servers({"203.0.113.10/32"})).has_value());
  BarrierContext second = Servers({"198.51.100.7/32", "203.0.113.10/32"});
  // Turned off in the second attempt to show that the merge keeps the first one's true.
  second.BlockIPv6 = false;
  ASSERT_TRUE(probe->install(Ctx(), second).has_value());
  EXPECT_THAT(probe->owned().ServerBypass, ElementsAre("203.0.113.10/32", "198.51.100.7/32"));
  EXPECT_TRUE(probe->owned().BlockIPv6) << "IPv6 blocking never turns off while owned";
  ASSERT_TRUE(probe->remove(Ctx()).has_value());
  EXPECT_THAT(barrier->contexts.back().ServerBypass, ElementsAre("203.0.113.10/32", "198.51.100.7/32"));
}

TEST_F(BarrierOwnershipTest, AReleaseKeepsTheServerRoutesTheCoreReportsAsItsOwn) {
  Build();
  probe->setRuntime(testing::HealthyState(42));
  ASSERT_TRUE(probe->install(Ctx(), Servers({"203.0.113.10/32", "198.51.100.7/32"})).has_value());
  ASSERT_TRUE(probe->releaseToCore(Ctx()).has_value());
  EXPECT_THAT(barrier->released_kept, ElementsAre("203.0.113.10/32"));
}

// Adding 1 to the maximum would give 0, the credential of an empty record, so the counter goes to
// 1.
TEST_F(BarrierOwnershipTest, TheGenerationSkipsZeroWhenItWraps) {
  Build();
  probe->setGeneration(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(probe->install(Ctx(), Servers({"203.0.113.10/32"})).has_value());
  EXPECT_EQ(probe->generation(), 1u);
  EXPECT_EQ(probe->credential(), 1u);
}

TEST_F(BarrierOwnershipTest, ContextForARuntimeTakesItsServersAndTheCurrentGateway) {
  Build();
  auto context = probe->contextFor(Ctx(), testing::HealthyState(42));
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->Gateway, testing::kGateway);
  EXPECT_THAT(context->ServerBypass, ElementsAre("203.0.113.10/32"));
  EXPECT_TRUE(context->BlockIPv6);

  // An empty gateway makes the fake provider fail. The state with a server then reports the error,
  // while the one without servers never asks for a gateway.
  gateway.clear();
  auto failed = probe->contextFor(Ctx(), testing::HealthyState(42));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "resolve default gateway for barrier: no default route");
  auto without_servers = probe->contextFor(Ctx(), coreapi::RuntimeState{});
  ASSERT_TRUE(without_servers.has_value()) << "no server, no gateway needed";
}

// All three rows must end with an installed barrier. In the last one a server is known, but
// without a gateway it cannot be routed, so the server is dropped and everything is blocked.
TEST_F(BarrierOwnershipTest, ARecoveryWithoutKnownServersStillClosesTheMachine) {
  struct Case {
    std::string name;
    coreapi::RuntimeState state;
    std::string gateway;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"servers known", testing::HealthyState(42), testing::kGateway,
       "barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true"},
      {"no server from the Core", coreapi::RuntimeState{}, testing::kGateway,
       "barrier.Install gw= servers=[] block_only=true v6=true"},
      {"gateway unknown", testing::HealthyState(42), "",
       "barrier.Install gw= servers=[] block_only=true v6=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway = c.gateway;
    Build();
    // Only the install call should remain, so whatever Build logged is cleared.
    calls.Clear();
    ASSERT_TRUE(probe->installForRecovery(Ctx(), c.state).has_value());
    EXPECT_THAT(calls.Calls(), ElementsAre(c.expected));
    EXPECT_EQ(probe->proof(), kInstalled);
  }
}

TEST_F(BarrierOwnershipTest, AFailedStartHoldsABarrierWithTheConfiguredServersOrBlocksEverything) {
  Build();
  // The configured list names the runtime's server second. The result starts with the runtime's
  // server and holds it once, followed by the other.
  configured_servers = std::vector<std::string>{"198.51.100.7/32", "203.0.113.10/32"};
  probe->holdAfterFailedStart(Ctx(), testing::HealthyState(42));
  EXPECT_THAT(calls.Calls(),
              ElementsAre("barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32,198.51.100.7/32] "
                          "block_only=false v6=true"));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_barrier_after_failed_start servers=2 block_only=false err=<nil>"));

  calls.Clear();
  // The first call left the proof at installed, so this one returns before it builds a context.
  probe->holdAfterFailedStart(Ctx(), testing::HealthyState(42));
  EXPECT_THAT(calls.Calls(), IsEmpty()) << "a proven barrier already stands";

  Build();
  configured_servers.reset();
  calls.Clear();
  // With no server from the runtime or the configuration, the hold falls back to the block-only
  // barrier.
  probe->holdAfterFailedStart(Ctx(), coreapi::RuntimeState{});
  EXPECT_THAT(calls.Calls(), ElementsAre("barrier.Install gw= servers=[] block_only=true v6=true"));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_barrier_after_failed_start servers=0 block_only=true err=<nil>"));
}

TEST_F(BarrierOwnershipTest, ReopeningABlockOnlyBarrierAddsTheServersAndAMovedGatewayIsFollowed) {
  Build();
  // The hold runs before any server is configured, so it leaves a block-only barrier without a
  // gateway, which is where the reopening starts.
  probe->holdAfterFailedStart(Ctx(), coreapi::RuntimeState{});
  configured_servers = std::vector<std::string>{"203.0.113.10/32"};
  calls.Clear();
  probe->reopen(Ctx());
  // The barrier is reasserted, not installed again, so it is never down in between. IPv6 stays
  // blocked.
  EXPECT_THAT(calls.Calls(),
              ElementsAre("barrier.Reassert gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true"));
  EXPECT_EQ(probe->proof(), kInstalled);
  EXPECT_FALSE(probe->owned().blockOnly);
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_barrier_reopened_to_servers gateway=192.168.1.1 servers=1"));

  calls.Clear();
  // The record now has a gateway, so this call takes the other branch and stops because the
  // default gateway is the same.
  probe->reopen(Ctx());
  EXPECT_THAT(calls.Calls(), IsEmpty()) << "same gateway: nothing to do";

  // Now the lookup differs from the recorded gateway, so the same server is reasserted through the
  // new one and the record follows.
  gateway = "10.0.0.1";
  probe->reopen(Ctx());
  EXPECT_THAT(calls.Calls(),
              ElementsAre("barrier.Reassert gw=10.0.0.1 servers=[203.0.113.10/32] block_only=false v6=true"));
  EXPECT_EQ(probe->owned().Gateway, "10.0.0.1");
  EXPECT_THAT(logs.Text(),
              HasSubstr("guardian_barrier_gateway_refreshed old_gateway=192.168.1.1 gateway=10.0.0.1 servers=1"));
}

}  // namespace
}  // namespace trelm::guardian
