/*
 * Checks the polling wrapper around a recovery call with fake calls and fetches in place of a
 * socket. One test holds the call open until a fixed list of snapshots has been polled and looks
 * at which ones the observer saw. The other lets the context time out while the call is still
 * blocked.
 */
#include "guardian/recovery/core_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

const guardianapi::RecoveryRequest kRequest{.Reason = "underlay_changed", .Generation = "gen-2"};

coreapi::PathRecoverySnapshot Progress(std::string state, std::string reason, std::string generation,
                                       std::string stage) {
  return {.State = std::move(state), .Stage = std::move(stage), .Reason = std::move(reason),
          .Generation = std::move(generation)};
}

TEST(ObservedCorePathRecovery, OnlyThisRequestsRecoveringSnapshotsReachTheObserver) {
  // Each of the first four entries is to be dropped for one reason: wrong reason, failed poll,
  // older generation, finished state. Only the fifth passes.
  const std::vector<coreapi::PathRecoverySnapshot> polls = {
      Progress("recovering", "manual", "gen-2", "observe"),
      Progress("recovering", "underlay_changed", "gen-2", "unreadable"),
      Progress("recovering", "underlay_changed", "gen-1", "observe"),
      Progress("succeeded", "underlay_changed", "gen-2", "succeeded"),
      Progress("recovering", "underlay_changed", "gen-2", "rebind_underlay"),
  };
  std::atomic<std::size_t> polled{0};
  std::mutex mu;
  std::vector<std::string> seen;
  base::CancelableContext finish = base::WithCancel(base::Context::Background());
  // The lambdas may capture locals by reference because this call does answer, so its thread is
  // joined before the function returns.
  auto result = observeCorePathRecovery(
      base::Context::Background(), kRequest,
      [&](const base::Context&) {
        finish.ctx.WaitDone();
        return CorePathResult{.snapshot = {.State = "succeeded", .Stage = "commit"}};
      },
      [&](const base::Context&) {
        const std::size_t at = polled++;
        // The last entry releases the call before it is returned. The observer still gets it, as
        // the loop handles a finished fetch before it waits again.
        if (at + 1 == polls.size()) finish.cancel();
        // Entry 1 matches the request in every field, so only its error can keep it from the
        // observer. Polls past the end of the list, possible until the answer lands, fail in the
        // same way.
        if (at == 1 || at >= polls.size()) {
          return CorePathResult{.snapshot = polls[1], .err = base::Fail(base::Error("connect: refused"))};
        }
        return CorePathResult{.snapshot = polls[at]};
      },
      [&](const coreapi::PathRecoverySnapshot& s) {
        std::lock_guard lock(mu);
        seen.push_back(s.Stage);
      },
      1ms);
  ASSERT_TRUE(result.err.has_value());
  EXPECT_EQ(result.snapshot.Stage, "commit");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"rebind_underlay"});
}

TEST(ObservedCorePathRecovery, TheTokensEndReturnsAtOnceWithItsFailure) {
  // 30 ms leaves room for several 5 ms polls before the deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  // The call outlives the wait; it holds only what it owns.
  auto answer_later = std::make_shared<base::CancelableContext>(base::WithCancel(base::Context::Background()));
  auto result = observeCorePathRecovery(
      ctx, kRequest,
      [answer_later](const base::Context&) {
        answer_later->ctx.WaitDone();
        return CorePathResult{.err = base::Fail(base::Error("read: canceled"))};
      },
      [](const base::Context&) { return CorePathResult{.snapshot = {.State = "idle"}}; }, {}, 5ms);
  // The call is released only now, so the function must have returned without its answer; the
  // detached thread can then end.
  answer_later->cancel();
  cancel();
  ASSERT_FALSE(result.err.has_value());
  // The error has to be the context's deadline, not the "read: canceled" that the call gives
  // later.
  EXPECT_TRUE(base::Is(result.err.error(), base::ErrDeadlineExceeded)) << result.err.error().message();
}

}  // namespace
}  // namespace trelm::guardian
