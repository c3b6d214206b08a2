// The reconcile loop over the real protection manager (its collaborators faked).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_text.h"
#include "guardian/manager/test_fakes.h"
#include "guardian/reconcile/reconciler.h"

namespace trelm::guardian::reconcile {
namespace {

using namespace std::chrono_literals;
using guardian::testing::CoreProcess;

// Joins the manager built by ManagerFixture to a Reconciler through the port that manager hands
// out. Both wait clocks read the fixture's clock, so advancing it moves wall and monotonic time
// together.
class ManagerPortTest : public guardian::testing::ManagerFixture {
 protected:
  void SetUp() override {
    Build();
    port = manager->ReconcilePortForLoop();
    // Constructing the Reconciler registers its wake callback on the port, so the port must exist
    // first.
    reconciler.emplace(*port, wake,
                       WaitClocks{.wall = [this] { return clock.Now(); },
                                  .monotonic = [this] { return clock.Now().time_since_epoch(); }});
  }
  void TearDown() override {
    // The Reconciler's destructor calls OnWake on the port, so it has to go before the port does.
    reconciler.reset();
    port.reset();
    ManagerFixture::TearDown();
  }
  // Decides on the given state and executes the outcome, without recording a round. The result is
  // empty when the decision is held or lists no executable action.
  std::optional<guardianapi::ReconcileExecution> Round(ObservedState observed) {
    return reconciler->ExecuteReconcileAction(Ctx(), reconciler->ReconcileOnce(Ctx(), observed));
  }
  // The fields not set here keep their defaults, and Decide does not read them. With the barrier
  // False, ReadMutationFences does not call HoldLeftBarrier.
  static ObservedState NoCore() {
    ObservedState observed;
    observed.CoreSocket = Tristate::False;
    observed.DNSManaged = Tristate::False;
    observed.BarrierPresent = Tristate::False;
    return observed;
  }
  std::unique_ptr<ReconcilePort> port;
  WakeSignal wake;
  std::optional<Reconciler> reconciler;
};

TEST_F(ManagerPortTest, DesiredOnWithoutACoreStartsOneBehindTheBarrier) {
  store->desired = "on";
  runner->starts.push_back(CoreProcess(70));
  auto executed = Round(NoCore());
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->Outcome, "ok") << executed->Error;
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_EQ(probe->current().PID, 70);
  EXPECT_EQ(calls.Count("runner.Start"), 1u);
}

// A Core that died while protection is off is not brought back, and a startup recovery that
// has not finished holds every action.
TEST_F(ManagerPortTest, NothingStartsWhileDesiredIsOffOrRecoveryIsUnfinished) {
  store->desired = "off";
  EXPECT_FALSE(Round(NoCore()));
  store->desired = "on";
  probe->setRecoveryBlocked(true);
  EXPECT_EQ(reconciler->ReconcileOnce(Ctx(), NoCore()).Held, "recovery_blocked");
  EXPECT_FALSE(Round(NoCore()));
  EXPECT_EQ(calls.Count("runner.Start"), 0u);
}

// The status shows the loop's round as the loop left it, at the manager's time; a repeated
// round counts as unchanged.
TEST_F(ManagerPortTest, TheStatusShowsEachRoundAsTheLoopLeftItAtTheManagersTime) {
  const Observation no_core = [](const base::Context&) { return NoCore(); };
  // RunRound returns the report without the manager's time stamp, so the expected value gets it
  // here before the two are compared.
  const auto published_as = [this](guardianapi::ReconcileReport round) {
    const base::TimePoint now = clock.Now();
    round.At = base::ZonedTime{now, base::LocalOffset(now)};
    return round;
  };
  store->desired = "on";
  runner->starts.push_back(CoreProcess(70));
  RoundResult started = reconciler->RunRound(Ctx(), no_core, {}, 0);
  ASSERT_NE(started.round.Executed, nullptr);
  EXPECT_EQ(started.round.Executed->Action, "start_core");
  EXPECT_EQ(manager->Status().Reconcile, published_as(started.round));

  clock.Advance(30s);
  probe->setRecoveryBlocked(true);
  // The hold makes this round differ from the started one, so its count is 0, and the identical
  // round after it gets 1.
  RoundResult held = reconciler->RunRound(Ctx(), no_core, started.round, 0);
  RoundResult again = reconciler->RunRound(Ctx(), no_core, held.round, 0);
  EXPECT_EQ(again.round.Held, "recovery_blocked");
  EXPECT_EQ(again.round.UnchangedRounds, 1);
  EXPECT_EQ(manager->Status().Reconcile, published_as(again.round));
}

TEST_F(ManagerPortTest, AWakeFromTheManagerEndsTheLoopsWait) {
  // The wake arrives through the callback the Reconciler registered, before the wait begins. The
  // signal keeps it, so the wait returns at once as ok and woken.
  manager->wakeReconcile();
  EXPECT_EQ(WaitReconcileIntervalWithClock(Ctx(), 30s, wake, SystemWaitClocks(), 30s), (WaitOutcome{true, true}));
}

}  // namespace
}  // namespace trelm::guardian::reconcile
