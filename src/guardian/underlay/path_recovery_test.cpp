/*
 * Checks PathRecovery against a fake Core that holds every recovery at a gate, so a test decides
 * when one ends. Rig wires the two together and lets a test set the desired state. A usual test
 * sends a request, waits until the Core has been asked, opens the gate with Release and then reads
 * the snapshot. Two threads take part, the test's and the recovery's worker, so tests wait on the
 * Core's record or poll the snapshot.
 */
#include "guardian/underlay/path_recovery.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guardian/contract/errors.h"

namespace trelm::guardian::underlay {
namespace {

using namespace std::chrono_literals;

// A Core whose recovery runs until the test lets it end (or its context ends).
class GatedCore final : public RecoveryRequester {
 public:
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const base::Context& ctx, const guardianapi::RecoveryRequest& request) override {
    std::unique_lock lock(mu_);
    asked_.push_back(request);
    changed_.notify_all();
    // A cancel must wake the wait below too. The callback takes the mutex before it notifies, so a
    // cancel cannot fall unnoticed between the check of the condition and the sleep.
    auto woken = ctx.OnDone([this] {
      std::lock_guard inner(mu_);
      changed_.notify_all();
    });
    // Releases are counted, so one given before the Core is asked is kept for the next request.
    changed_.wait(lock, [&] { return released_ > 0 || ctx.Done(); });
    // Cancellation is looked at first and leaves the count as it is, so a canceled recovery fails
    // even when a release is there.
    if (ctx.Done()) return base::Fail(base::Error("canceled"));
    --released_;
    // The ID differs from the one PathRecovery gives out and the attempt is not 1, so a test can
    // tell which fields were taken over from this answer.
    return guardianapi::RecoverySnapshot{.RecoveryID = "core-side", .State = "succeeded",
                                         .Stage = "succeeded", .Attempt = 2};
  }

  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }

  // Blocks until the Core was asked `count` times; the requests so far.
  std::vector<guardianapi::RecoveryRequest> AwaitAsked(std::size_t count) {
    std::unique_lock lock(mu_);
    // The wait gives up after 5 s and returns what was recorded, so callers check the size
    // themselves. A count of 0 is met at once.
    changed_.wait_for(lock, 5s, [&] { return asked_.size() >= count; });
    return asked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<guardianapi::RecoveryRequest> asked_;
  int released_ = 0;
};

// Polls the snapshot until it reaches `state`, bounded.
guardianapi::RecoverySnapshot AwaitState(PathRecovery& recovery, const std::string& state) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto current = recovery.Current();
  while (current.State != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    current = recovery.Current();
  }
  return current;
}

// The recovery is declared after the core and the desired state, so it is destroyed before them
// while its worker may still use both. The callback reads the field at each call, so a test
// changes the state by assigning it.
struct Rig {
  std::shared_ptr<GatedCore> core = std::make_shared<GatedCore>();
  std::string desired = "on";
  PathRecovery recovery{core, [this] { return desired; }};
  base::Context ctx = base::Context::Background();
};

TEST(PathRecoveryTest, AnswersAtOnceAndFollowsTheCoreUnderItsOwnID) {
  Rig rig;
  auto accepted = rig.recovery.RequestPathRecovery(rig.ctx, {"manual", ""});
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->State, "accepted");
  EXPECT_EQ(accepted->Stage, "queued");
  EXPECT_EQ(accepted->Reason, "manual");
  ASSERT_FALSE(accepted->RecoveryID.empty());

  // Without this wait the second request could still find the first one accepted rather than
  // running.
  ASSERT_EQ(rig.core->AwaitAsked(1).size(), 1u);
  auto running = rig.recovery.RequestPathRecovery(rig.ctx, {"manual", ""});
  ASSERT_TRUE(running);
  EXPECT_EQ(running->RecoveryID, accepted->RecoveryID) << "the unfinished recovery is the answer";
  EXPECT_EQ(running->State, "running");

  rig.core->Release();
  // Release only lets the Core return; the worker stores the answer some time later, hence the
  // polling.
  auto done = AwaitState(rig.recovery, "succeeded");
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.RecoveryID, accepted->RecoveryID) << "the Core's own ID never replaces ours";
  EXPECT_EQ(done.Attempt, 2);
  EXPECT_EQ(rig.core->AwaitAsked(1).size(), 1u);
}

TEST(PathRecoveryTest, RefusesBadRequestsAndIgnoresRequestsWhileOff) {
  Rig rig;
  EXPECT_FALSE(rig.recovery.RequestPathRecovery(rig.ctx, {"wifi_changed", ""}));
  EXPECT_FALSE(rig.recovery.RequestPathRecovery(rig.ctx, {"underlay_changed", "-x"}));
  rig.desired = "off";
  auto ignored = rig.recovery.RequestPathRecovery(rig.ctx, {"underlay_changed", "gen-1"});
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_EQ(ignored->State, "ignored");
  EXPECT_EQ(ignored->Stage, "off");
  EXPECT_EQ(rig.recovery.Current(), *ignored);
  EXPECT_EQ(rig.recovery.CurrentStatus().NetworkGeneration, "gen-1");

  rig.desired = "on";
  // The generation was remembered when it was ignored, so asking again after protection is on
  // gives the old snapshot and not a new recovery.
  auto same = rig.recovery.RequestPathRecovery(rig.ctx, {"underlay_changed", "gen-1"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->RecoveryID, ignored->RecoveryID) << "a finished generation is not asked again";
  EXPECT_TRUE(rig.core->AwaitAsked(0).empty()) << "the Core is never asked while off";
}

TEST(PathRecoveryTest, ANewerRequestReplacesTheRunningOnesSnapshot) {
  Rig rig;
  auto first = rig.recovery.RequestPathRecovery(rig.ctx, {"underlay_changed", "gen-1"});
  ASSERT_TRUE(first);
  ASSERT_EQ(rig.core->AwaitAsked(1).size(), 1u);
  auto second = rig.recovery.RequestPathRecovery(rig.ctx, {"underlay_changed", "gen-2"});
  ASSERT_TRUE(second);
  EXPECT_NE(second->RecoveryID, first->RecoveryID);
  EXPECT_EQ(second->State, "accepted");

  rig.core->Release();
  // One release lets just the first recovery end. The Core is asked a second time only after that,
  // and then blocks, so the snapshot read below is the second one's, still unfinished.
  auto asked = rig.core->AwaitAsked(2);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].Generation, "gen-2");
  EXPECT_EQ(rig.recovery.Current().RecoveryID, second->RecoveryID)
      << "the first recovery's end does not overwrite the newer one";
  rig.core->Release();
  EXPECT_EQ(AwaitState(rig.recovery, "succeeded").Generation, "gen-2");
}

TEST(PathRecoveryTest, ShutdownCancelsTheRunningRecoveryAndRefusesNewOnes) {
  Rig rig;
  ASSERT_TRUE(rig.recovery.RequestPathRecovery(rig.ctx, {"manual", ""}));
  ASSERT_EQ(rig.core->AwaitAsked(1).size(), 1u);
  auto [short_ctx, cancel] = base::WithTimeout(rig.ctx, 20ms);
  EXPECT_FALSE(rig.recovery.Wait(short_ctx)) << "a recovery still runs";
  cancel();

  // No release is given in this test, so the Core can return only because its context was
  // canceled, and its error becomes the failed state.
  rig.recovery.BeginShutdown();
  auto [bounded, stop] = base::WithTimeout(rig.ctx, 5s);
  EXPECT_TRUE(rig.recovery.Wait(bounded));
  stop();
  EXPECT_EQ(rig.recovery.Current().State, "failed");
  auto refused = rig.recovery.RequestPathRecovery(rig.ctx, {"manual", ""});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrPathRecoveryShuttingDown));
}

}  // namespace
}  // namespace trelm::guardian::underlay
