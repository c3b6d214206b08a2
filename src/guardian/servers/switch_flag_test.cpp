/*
 * Checks that one token at a time stands for a held flag, and that the flag comes back on release,
 * on destruction and on assignment, from another thread too. A bare TryTake().held() serves as the
 * probe: its temporary token dies at the end of the statement, so a probe that succeeds leaves the
 * flag free.
 */
#include "guardian/servers/switch_flag.h"

#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace trelm::guardian {
namespace {

TEST(SwitchInFlightTest, OneTokenAtATimeAndHandedBackFromAnotherThread) {
  SwitchInFlight flag;
  SwitchToken first = flag.TryTake();
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(flag.TryTake().held());

  // The reply writer's thread hands back what the handler's thread took.
  std::thread writer([token = std::move(first)]() mutable { token.Release(); });
  writer.join();
  EXPECT_FALSE(first.held());

  SwitchToken second = flag.TryTake();
  ASSERT_TRUE(second.held());
  // Nothing calls Release here; the token dies with the closure moved into the thread.
  std::thread dropper([token = std::move(second)] {});
  dropper.join();
  EXPECT_TRUE(flag.TryTake().held()) << "a token dropped on another thread hands the flag back";
}

TEST(SwitchInFlightTest, AMovedTokenHandsBackOnceAndAnEmptyOneNever) {
  SwitchInFlight flag;
  SwitchToken taken = flag.TryTake();
  SwitchToken moved = std::move(taken);
  taken.Release();
  EXPECT_FALSE(flag.TryTake().held()) << "the moved-from token no longer stands for the flag";

  SwitchToken refused = flag.TryTake();
  EXPECT_FALSE(refused.held());
  refused.Release();
  EXPECT_FALSE(flag.TryTake().held()) << "a refused try does not free the holder's flag";

  // Assigning over a held token hands its flag back first.
  SwitchInFlight other;
  // The assignment frees `flag` and keeps `other` held.
  moved = other.TryTake();
  EXPECT_TRUE(moved.held());
  EXPECT_TRUE(flag.TryTake().held());
  EXPECT_FALSE(other.TryTake().held());
}

}  // namespace
}  // namespace trelm::guardian
