// A barrier a killed Guardian left in the routing table: the next Guardian takes it as its own
// and ends it the way it ends its own barriers, and never publishes "protected" while reject
// routes still mask the capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/manager/manager.h"
#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CoreProcess;
using testing::ManagerFixture;

constexpr char kServer[] = "203.0.113.10/32";
// The number the probe returns for barrierProofInstalled, the proof adoptLeftBarrier records when
// it takes a barrier over.
constexpr int kProofInstalled = 2;

class LeftBarrierTest : public ManagerFixture {
 public:
  // A Guardian killed while its barrier stood: the routes are in the table, nothing owns them.
  void LeftBehind(std::string desired) {
    // Everything is set before Build, so the new manager meets a standing barrier that it holds no
    // proof for. Standing is set on the fake's table directly and adds nothing to the call log, so
    // the log shows only what the manager does about it. Tests may call this again to start over
    // with another manager.
    store->desired = std::move(desired);
    barrier->SetStanding(true);
    configured_servers = std::vector<std::string>{kServer};
    Build();
  }
  base::Status StartupRecovery() {
    manager->BeginStartupRecovery();
    return manager->RunStartupRecovery(Ctx());
  }
  // Keeps barrier calls and Core starts in their order and drops the rest, such as DNS calls, so
  // that a test can pin how the barrier and a start follow each other.
  std::vector<std::string> BarrierCalls() {
    std::vector<std::string> seen;
    for (const auto& call : calls.Calls()) {
      if (call.starts_with("barrier.") || call.starts_with("runner.Start")) seen.push_back(call);
    }
    return seen;
  }
};

TEST_F(LeftBarrierTest, WithProtectionWantedTheNextCoreTakesItOverAndOnlyThenIsProtectionPublished) {
  LeftBehind("on");
  runner->starts.push_back(CoreProcess(100));
  ASSERT_TRUE(StartupRecovery());
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_FALSE(barrier->Standing()) << "the reject routes went with the release";
  // A Reassert in place of an Install shows that the barrier was taken over. Core 100 starts
  // behind it, and the Release comes only after that start. The one configured server makes the
  // context more than a block-only one.
  EXPECT_THAT(BarrierCalls(),
              ::testing::ElementsAre("barrier.Reassert gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                                     "runner.Start [203.0.113.10/32]",
                                     "barrier.Release gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true"));
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_barrier_adopted servers=1 block_only=false"));
}

TEST_F(LeftBarrierTest, ACoreThatOutlivedTheGuardianIsAdoptedAndGivenTheBarrier) {
  LeftBehind("on");
  // The runner reports a Core that is already running, so recovery adopts process 200 and hands it
  // the barrier without starting another.
  runner->existing = CoreProcess(200);
  ASSERT_TRUE(StartupRecovery());
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_EQ(manager->Status().CorePID, 200);
  EXPECT_FALSE(barrier->Standing());
  EXPECT_EQ(calls.Count("runner.Start"), 0u);
  EXPECT_EQ(calls.Count("barrier.Release"), 1u);
}

TEST_F(LeftBarrierTest, WhileTheServerStaysDownTheBarrierIsHeldAsTheGuardiansOwn) {
  LeftBehind("on");
  runner->starts.push_back(CoreProcess(100));
  // Core 100 starts but its health check fails. The barrier is then neither released nor removed,
  // and since its proof is "installed" the failure is published as "blocked".
  health->results.push_back({coreapi::RuntimeState{}, base::Fail(base::Error("dial tcp: connection refused"))});
  ASSERT_FALSE(StartupRecovery());
  EXPECT_EQ(manager->Status().ProtectionState, "blocked");
  EXPECT_EQ(probe->proof(), kProofInstalled);
  EXPECT_TRUE(barrier->Standing());
  EXPECT_EQ(calls.Count("barrier.Remove"), 0u);
  EXPECT_EQ(calls.Count("barrier.Release"), 0u);
}

TEST_F(LeftBarrierTest, WithoutConfiguredServersTheBlocksAloneAreTakenOver) {
  // LeftBehind would configure a server, so the state is set by hand here. With no server from the
  // configuration or a Core, leftBarrierContext falls back to the block-only context and still
  // sets the IPv6 blocks.
  store->desired = "off";
  barrier->SetStanding(true);
  Build();
  ASSERT_TRUE(StartupRecovery());
  EXPECT_THAT(BarrierCalls(), ::testing::ElementsAre("barrier.Remove gw= servers=[] block_only=true v6=true"));
}

TEST_F(LeftBarrierTest, WithProtectionOffItIsRemovedWholeAtStartByDownAndByTheRound) {
  struct Case {
    const char* name;
    std::function<base::Status(LeftBarrierTest&)> run;
  };
  const std::vector<Case> cases = {
      {"startup recovery", [](LeftBarrierTest& t) { return t.StartupRecovery(); }},
      {"a down with nothing running", [](LeftBarrierTest& t) { return t.manager->Down(t.Ctx(), {}); }},
      {"the round's clear_orphan_barrier",
       [](LeftBarrierTest& t) { return t.probe->clearOrphanBarrierByDefault(t.Ctx()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three paths share one fixture, so the log is emptied and LeftBehind puts the barrier
    // back before each of them.
    calls.Clear();
    LeftBehind("off");
    ASSERT_TRUE(c.run(*this));
    EXPECT_FALSE(barrier->Standing());
    EXPECT_THAT(BarrierCalls(),
                ::testing::ElementsAre("barrier.Remove gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true"));
    EXPECT_EQ(probe->proof(), 0);
    // The third path is the clearing step alone, so no published state is expected of it.
    if (std::string(c.name) != "the round's clear_orphan_barrier") {
      EXPECT_EQ(manager->Status().ProtectionState, "off");
    }
  }
}

TEST_F(LeftBarrierTest, ADownOfARunningCoreRemovesTheLeftBarriersServersWithItsOwn) {
  configured_servers = std::vector<std::string>{"198.51.100.7/32"};
  Protect();
  barrier->SetStanding(true);
  ASSERT_TRUE(manager->Down(Ctx(), {}));
  EXPECT_FALSE(barrier->Standing());
  EXPECT_THAT(BarrierCalls(), ::testing::Contains("barrier.Remove gw=192.168.1.1 servers=[203.0.113.10/32,"
                                                  "198.51.100.7/32] block_only=false v6=true"));
  EXPECT_EQ(manager->Status().ProtectionState, "off");
}

TEST_F(LeftBarrierTest, ABarrierTheTableCannotConfirmIsLeftAlone) {
  LeftBehind("off");
  // Adoption needs a definite True from the table. On Unknown the proof stays empty, so both paths
  // succeed without a single barrier call, even though desired is "off".
  barrier_lookup = tristate::Tristate::Unknown;
  ASSERT_TRUE(probe->clearOrphanBarrierByDefault(Ctx()));
  ASSERT_TRUE(manager->Down(Ctx(), {}));
  EXPECT_EQ(calls.Count("barrier."), 0u);
}

TEST_F(LeftBarrierTest, ARemovalThatFailsIsReportedAndTriedAgain) {
  LeftBehind("off");
  // One failure is queued and the first Down uses it up. The second Down has to try the removal
  // again rather than take the barrier for gone.
  barrier->remove_results.push_back(base::Fail(base::Error("route: permission denied")));
  auto first = manager->Down(Ctx(), {});
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), HasSubstr("remove maintenance barrier: route: permission denied"));
  EXPECT_EQ(manager->Status().LastError, "barrier_remove_failed");
  ASSERT_TRUE(manager->Down(Ctx(), {}));
  EXPECT_FALSE(barrier->Standing());
  EXPECT_EQ(manager->Status().ProtectionState, "off");
}

TEST_F(LeftBarrierTest, ARoundHandsABarrierThatAppearedUnderAProtectingCoreToIt) {
  configured_servers = std::vector<std::string>{kServer};
  Protect();
  // The round acts only when the stored state is "on". It then adopts the barrier, releases it to
  // the running Core because current_.PID is set, and publishes "protected" again.
  store->desired = "on";
  barrier->SetStanding(true);
  probe->holdLeftBarrierForRound(Ctx());
  EXPECT_FALSE(barrier->Standing());
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_EQ(calls.Count("barrier.Release"), 1u);
}

TEST_F(LeftBarrierTest, ARoundOnlyHoldsABarrierWhileProtectionIsWantedAndNoCoreProtects) {
  for (const std::string desired : {"on", "off"}) {
    SCOPED_TRACE(desired);
    LeftBehind(desired);
    probe->holdLeftBarrierForRound(Ctx());
    // With "on" the round takes ownership and stops there, as there is no Core to release to. With
    // "off" it returns before it looks at the table, so the proof stays 0. In both cases the
    // routes are left as they are.
    EXPECT_EQ(probe->proof(), desired == "on" ? kProofInstalled : 0);
    EXPECT_TRUE(barrier->Standing());
    EXPECT_EQ(calls.Count("barrier."), 0u);
  }
}

TEST_F(LeftBarrierTest, ProtectedIsNeverPublishedWhileRejectRoutesMaskTheCapture) {
  Build();
  store->desired = "on";
  // A barrier the table keeps showing whatever is released: an unknown owner's, or a release
  // the kernel did not carry out.
  barrier_lookup = tristate::Tristate::True;
  // The Core starts normally, but the lookup still says True after the release, so the publication
  // is refused with ErrCaptureMasked and ends as "barrier_remove_failed".
  runner->starts.push_back(CoreProcess(100));
  auto up = manager->Up(Ctx(), {});
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(), HasSubstr("the barrier's reject routes mask the capture"));
  EXPECT_TRUE(base::Is(up.error(), ErrCaptureMasked));
  EXPECT_NE(manager->Status().ProtectionState, "protected");
  EXPECT_EQ(manager->Status().LastError, "barrier_remove_failed");
  // The status shows only the last state, so the reported transitions are checked too: "protected"
  // must not have appeared even briefly.
  EXPECT_THAT(reporter->transitions, Not(Contains(::testing::StartsWith("protected"))));
}

}  // namespace
}  // namespace trelm::guardian
