/*
 * Checks how a Manager is built, how its one mutation slot is taken and given back, and how a
 * failure code becomes a published status. The fixture supplies options wired to fakes, and a
 * probe reaches inside the manager for state and steps that its public calls do not expose. Time
 * comes from the fixture's manual clock, so a deadline passes when a test advances that clock, not
 * by waiting.
 */
#include "guardian/manager/manager.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/contract/errors.h"
#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using testing::ManagerFixture;
using ::testing::HasSubstr;

class ConstructionTest : public ManagerFixture {};

TEST_F(ConstructionTest, TheFirstMissingCollaboratorNamesTheFailure) {
  struct Case {
    std::function<void(ManagerOptions&)> drop;
    std::string message;
  };
  // The first row drops both the store and the runner and expects the store's message, which pins
  // the order of the checks. Each later row drops one collaborator and so pins its own message.
  std::vector<Case> cases = {
      {[](ManagerOptions& o) { o.Store = nullptr; o.Runner = nullptr; }, "guardian desired store required"},
      {[](ManagerOptions& o) { o.Runner = nullptr; }, "guardian Core runner required"},
      {[](ManagerOptions& o) { o.Health = nullptr; }, "guardian health gate required"},
      {[](ManagerOptions& o) { o.Barrier = nullptr; }, "guardian barrier required"},
      {[](ManagerOptions& o) { o.DNS = nullptr; }, "guardian DNS manager required"},
      {[](ManagerOptions& o) { o.CoreVersion.clear(); }, "guardian Core version required"},
  };
  for (const auto& c : cases) {
    // Taken afresh for each row, so that what one row dropped is back for the next.
    ManagerOptions options = Options();
    c.drop(options);
    auto built = Manager::NewManager(std::move(options));
    ASSERT_FALSE(built.has_value()) << c.message;
    EXPECT_EQ(built.error().message(), c.message);
  }
}

TEST_F(ConstructionTest, DefaultsBudgetsProtocolAndGatewayAndStartsOff) {
  ManagerOptions options = Options();
  // A negative timeout is replaced, not kept: the probe reads 25s below.
  options.RestartTimeout = -1s;
  // Unlike the collaborators above, a null provider does not fail construction. The lack of a
  // gateway shows up later, when a barrier context is built.
  options.GatewayProvider = nullptr;
  dns->baseline = "managed";
  manager = *Manager::NewManager(std::move(options));
  ManagerProbe p(*manager);
  EXPECT_EQ(p.restartTimeout(), 25s);
  EXPECT_EQ(p.cleanupTimeout(), 25s);
  EXPECT_EQ(p.protocol(), 1);
  auto context = p.contextFor(Ctx(), testing::HealthyState(5));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message(), "resolve default gateway for barrier: default gateway unavailable");

  guardianapi::Status status = manager->Status();
  EXPECT_EQ(status.SchemaVersion, 1);
  EXPECT_EQ(status.Desired, "off");
  EXPECT_EQ(status.Phase, "idle");
  EXPECT_EQ(status.ProtectionState, "off");
  EXPECT_EQ(status.DNSState, "managed");
  EXPECT_TRUE(status.DNSManaged);
  EXPECT_EQ(status.LastErrorGeneration, 0u);
}

class SlotTest : public ManagerFixture {};

TEST_F(SlotTest, AnExpiredContextNeverTakesTheSlotAndLeavesItFree) {
  Build();
  // The deadline equals the clock's present time, so the context has expired before acquire is
  // called and no waiting is involved.
  auto expired = base::WithDeadline(Ctx(), clock.Now());
  auto refused = probe->acquire(expired.ctx);
  ASSERT_FALSE(refused.has_value());
  // The refusal matches both errors, so a caller can test for a busy manager or for the deadline
  // behind it.
  EXPECT_TRUE(base::Is(refused.error(), ErrMutationBusy));
  EXPECT_TRUE(base::Is(refused.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(refused.error().message(), "guardian is busy with another operation: context deadline exceeded");
  EXPECT_TRUE(probe->acquire(Ctx()).has_value());
  probe->release();
}

TEST_F(SlotTest, OneHolderAtATimeAndAWaiterGivesUpAtItsDeadline) {
  Build();
  ASSERT_TRUE(probe->acquire(Ctx()).has_value());
  auto timed = base::WithTimeout(Ctx(), 60s);
  // Written on the waiter's thread and read only after join(), so the two accesses cannot overlap.
  std::optional<base::Status> waited;
  std::thread waiter([&] { waited = probe->acquire(timed.ctx); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(60s);
  waiter.join();
  ASSERT_FALSE(waited->has_value());
  EXPECT_TRUE(base::Is(waited->error(), ErrMutationBusy));

  std::optional<base::Status> second;
  std::thread next([&] { second = probe->acquire(Ctx()); });
  // The release may come before or after the other thread asks for the slot. Both orders must end
  // with that thread holding it.
  probe->release();
  next.join();
  EXPECT_TRUE(second->has_value());
  // Taken on the other thread but given back on this one: the slot belongs to no particular
  // thread, unlike a std::mutex.
  probe->release();
}

TEST_F(SlotTest, UpWhileAnotherChangeHoldsTheSlotAnswersBusyAndPublishesNothing) {
  Build();
  ASSERT_TRUE(probe->acquire(Ctx()).has_value());
  auto expired = base::WithDeadline(Ctx(), clock.Now());
  auto up = manager->Up(expired.ctx, {});
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(base::Is(up.error(), ErrMutationBusy));
  EXPECT_EQ(manager->Status().ProtectionState, "off");
  probe->release();
}

class NeedsAttentionTest : public ManagerFixture {};

// The generation goes from 0 to 1 with the first code, stays at 1 when that code repeats, and
// reaches 2 when dns_restore_failed replaces it.
TEST_F(NeedsAttentionTest, BlockedWhileTheBarrierStandsAndTheGenerationRisesPerNewCode) {
  Build();
  probe->needsAttention("on", "core_health_failed");
  guardianapi::Status first = manager->Status();
  EXPECT_EQ(first.ProtectionState, "needs_attention");
  EXPECT_EQ(first.Phase, "needs_attention");
  EXPECT_EQ(first.LastError, "core_health_failed");
  EXPECT_EQ(first.LastErrorGeneration, 1u);

  probe->needsAttention("on", "core_health_failed");
  EXPECT_EQ(manager->Status().LastErrorGeneration, 1u) << "the same code again is no new failure";

  // The barrier proof alone turns the published protection from needs_attention into blocked.
  probe->setProof(2);
  probe->needsAttention("off", "dns_restore_failed");
  guardianapi::Status blocked = manager->Status();
  EXPECT_EQ(blocked.ProtectionState, "blocked");
  EXPECT_EQ(blocked.Desired, "off");
  EXPECT_EQ(blocked.LastErrorGeneration, 2u);
  EXPECT_THAT(logs.Text(), HasSubstr("guardian_needs_attention code=dns_restore_failed desired=off protection=blocked"));
  EXPECT_EQ(reporter->records.back(), "attention:dns_restore_failed");
}

}  // namespace
}  // namespace trelm::guardian
