/*
 * Checks how the manager starts and proves the new version's Core during an update, apart from the
 * rest of the hand-over. The tests queue what the runner and the health check will answer, call
 * reserveRollback or startUpdateCore through the probe, and read back the error code, the logged
 * calls and the Core still on record. Time comes from a fake clock, so deadlines can be compared
 * exactly. A Core that cannot be proven has to be stopped again, and if that fails it stays on
 * record as uncertain.
 */
#include <gtest/gtest.h>

#include "guardian/manager/test_fakes.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian::testing {
namespace {

using std::chrono::seconds;

class UpdateCoreTest : public ManagerFixture {
 public:
  // Falls back to the plain message when the error carries no update code, so a comparison also
  // shows an error of another kind.
  static std::string CodeOf(const base::Result<StartedUpdateCore>& started) {
    if (started) return "ok";
    return updateErrorCode(started.error()).value_or(started.error().message());
  }
};

// 55 s left: the target token keeps 15 s for a rollback; inside it the Core has 20 s to come
// up and its cleanup 20 s more.
TEST_F(UpdateCoreTest, BudgetsLeaveTimeForCleanupAndRollback) {
  Build();
  const base::TimePoint begin = clock.Now();
  auto handover = base::WithDeadline(Ctx(), begin + seconds(55));
  auto target = probe->reserveRollback(handover.ctx);
  ASSERT_TRUE(target.ctx.Deadline());
  EXPECT_EQ(*target.ctx.Deadline(), begin + seconds(40));

  runner->starts.push_back(CoreProcess(101));
  health->results.push_back({coreapi::RuntimeState{}, base::Fail(base::Error("tunnel not healthy"))});
  // The health wait uses up its whole 20 s share. Cleanup then begins at 20 s and must get a share
  // of its own, ending at 40 s; with the health deadline it would have no time left to stop Core
  // 101.
  health->during_wait = [this] { clock.Advance(seconds(20)); };
  auto started = probe->startUpdateCore(target.ctx, "v0.5.22");
  EXPECT_EQ(CodeOf(started), "new_core_health_failed");
  ASSERT_EQ(health->deadlines.size(), 1u);
  EXPECT_EQ(health->deadlines[0], begin + seconds(20));
  ASSERT_EQ(runner->stop_deadlines.size(), 1u);
  EXPECT_EQ(runner->stop_deadlines[0], begin + seconds(40));
  // 55 - 40 = 15 s: even a cleanup that runs to its limit leaves the rollback its reserve.
  EXPECT_EQ(*handover.ctx.Deadline() - *runner->stop_deadlines[0], seconds(15));
  target.cancel();
  handover.cancel();
}

TEST_F(UpdateCoreTest, TokenWithoutDeadlineOrTimeGivesAPlainToken) {
  Build();
  auto plain = probe->reserveRollback(Ctx());
  EXPECT_FALSE(plain.ctx.Deadline());
  auto spent = base::WithDeadline(Ctx(), clock.Now());
  // No reserve can be cut from a token that ends now, since 15 s earlier lies in the past, so the
  // parent's end is kept.
  auto none_left = probe->reserveRollback(spent.ctx);
  EXPECT_EQ(none_left.ctx.Deadline(), spent.ctx.Deadline());
  plain.cancel();
  none_left.cancel();
  spent.cancel();
}

TEST_F(UpdateCoreTest, FailuresAreCleanedUpOrKeptAsUncertain) {
  struct Case {
    std::string name;
    std::function<void(UpdateCoreTest&)> arrange;
    std::string code;
    // The CoreStartFailure expected in the error. The same recorded code is reported after a
    // failed health check but left out when the Core answered healthy with another version.
    std::string start_failure;
    std::size_t starts;
    std::string cleanup;  // the stop call expected, or "" for none
    bool uncertain;
  };
  const Process uncertain_child = CoreProcess(101);
  // An empty starts queue makes the fake's Start fail, which is the first case. Cleanup uses Stop
  // when PID 101 itself answered healthy, even in another version; an unproven identity, a failed
  // check or an answer from PID 102 leads to ForceStop.
  const std::vector<Case> cases = {
      {"start failed", [](UpdateCoreTest&) {}, "new_core_start_failed", "", 1, "", false},
      {"start left its child uncertain",
       [&](UpdateCoreTest& t) { t.runner->starts.push_back(base::Fail(OwnershipUncertain(uncertain_child))); },
       "core_ownership_uncertain", "", 1, "", true},
      {"identity not proven",
       [](UpdateCoreTest& t) {
         t.runner->starts.push_back(CoreProcess(101));
         t.runner->verify_result = base::Fail(base::Error("other executable"));
       },
       "new_core_identity_failed", "", 1, "runner.ForceStop 101", false},
      {"identity not proven and cleanup failed",
       [](UpdateCoreTest& t) {
         t.runner->starts.push_back(CoreProcess(101));
         t.runner->verify_result = base::Fail(base::Error("other executable"));
         t.runner->force_stop_result = base::Fail(base::Error("still running"));
       },
       "core_ownership_uncertain", "", 1, "runner.ForceStop 101", true},
      {"health failed after a start-failure record",
       [](UpdateCoreTest& t) {
         t.runner->starts.push_back(CoreProcess(101));
         t.runner->start_failure_code = "tunnel_unreachable";
         t.health->results.push_back({coreapi::RuntimeState{}, base::Fail(base::Error("exited"))});
       },
       "new_core_health_failed", "tunnel_unreachable", 1, "runner.ForceStop 101", false},
      {"healthy with another version",
       [](UpdateCoreTest& t) {
         t.runner->starts.push_back(CoreProcess(101));
         t.runner->start_failure_code = "tunnel_unreachable";
         t.health->results.push_back({HealthyState(101, "v0.5.20"), base::Ok()});
       },
       "new_core_health_failed", "", 1, "runner.Stop 101", false},
      {"healthy with another PID",
       [](UpdateCoreTest& t) {
         t.runner->starts.push_back(CoreProcess(101));
         t.health->results.push_back({HealthyState(102, "v0.5.22"), base::Ok()});
       },
       "new_core_health_failed", "", 1, "runner.ForceStop 101", false},
      {"health failed and cleanup failed",
       [](UpdateCoreTest& t) {
         t.runner->starts.push_back(CoreProcess(101));
         t.health->results.push_back({coreapi::RuntimeState{}, base::Fail(base::Error("exited"))});
         t.runner->force_stop_result = base::Fail(base::Error("still running"));
       },
       "core_ownership_uncertain", "", 1, "runner.ForceStop 101", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is rebuilt for each row, because an uncertain Core kept by one row would carry
    // over into the next. GoogleTest calls TearDown once more at the end, so it has to bear
    // repeated calls.
    TearDown();
    runner = std::make_shared<FakeRunner>(calls);
    health = std::make_shared<FakeHealth>();
    calls.Clear();
    Build();
    c.arrange(*this);
    auto bounded = base::WithTimeout(Ctx(), seconds(60));
    auto started = probe->startUpdateCore(bounded.ctx, "v0.5.22");
    bounded.cancel();
    EXPECT_EQ(CodeOf(started), c.code);
    const auto* detail = started ? nullptr : base::As<UpdateError>(started.error());
    EXPECT_EQ(detail ? detail->CoreStartFailure : "", c.start_failure);
    EXPECT_EQ(calls.Count("runner.Start"), c.starts);
    EXPECT_EQ(calls.Count("runner.Stop") + calls.Count("runner.ForceStop"), c.cleanup.empty() ? 0u : 1u);
    if (!c.cleanup.empty()) {
      EXPECT_EQ(calls.Count(c.cleanup), 1u);
    }
    EXPECT_EQ(probe->current().Uncertain, c.uncertain);
    // An uncertain Core keeps its PID on record, as it may still be running; in the other rows
    // nothing may remain recorded.
    EXPECT_EQ(probe->current().PID, c.uncertain ? 101 : 0);
  }
}

TEST_F(UpdateCoreTest, NoTimeLeftStartsNothing) {
  Build();
  auto spent = base::WithDeadline(Ctx(), clock.Now());
  // A start that would succeed is queued, so the zero Start calls below come from the spent
  // deadline and not from an empty script.
  runner->starts.push_back(CoreProcess(101));
  auto started = probe->startUpdateCore(spent.ctx, "v0.5.22");
  spent.cancel();
  EXPECT_EQ(CodeOf(started), "new_core_start_failed");
  EXPECT_EQ(calls.Count("runner.Start"), 0u);
}

TEST_F(UpdateCoreTest, ProvenCoreIsReturnedNotAccepted) {
  Build();
  probe->setProof(2);
  probe->setOwned(BarrierContext{.Gateway = kGateway, .ServerBypass = {"203.0.113.10/32", "198.51.100.4/32"}});
  runner->starts.push_back(CoreProcess(101));
  auto started = probe->startUpdateCore(Ctx(), "v0.5.22");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->process.PID, 101);
  EXPECT_EQ(started->state.Version, "v0.5.22");
  // The proven Core is returned without being recorded as current; the hand-over does that through
  // acceptUpdateCore, where a failure can still lead to a rollback.
  EXPECT_EQ(probe->current().PID, 0);
  ASSERT_EQ(runner->handoffs.size(), 1u);
  EXPECT_EQ(runner->handoffs[0], (std::vector<std::string>{"203.0.113.10/32", "198.51.100.4/32"}));
  ASSERT_EQ(health->targets.size(), 1u);
  EXPECT_EQ(health->targets[0].Version, "v0.5.22");
  EXPECT_EQ(health->targets[0].PID, 101);
}

}  // namespace
}  // namespace trelm::guardian::testing
