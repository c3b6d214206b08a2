#include "core/client/request_runner.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "core/client/testing/guardian_standin.h"

namespace trelm::menu {
namespace {

using namespace std::chrono_literals;
using testing::GuardianStandin;

// A timeout of 0 makes poll report the state of this instant instead of blocking.
bool Readable(int fd) {
  pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&wait, 1, 0) == 1;
}

// Drains until `done` holds or two seconds pass.
void DrainUntil(MainLoopQueue& main, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 50 ms lets `done` and the deadline be looked at again even when nothing
    // arrives.
    main.waitFor(50ms);
    main.drain();
  }
}

TEST(GuardianRequestRunnerTest, ResultComesBackOnTheThreadThatDrains) {
  GuardianStandin standin(GuardianStandin::Reply(GuardianStandin::JsonReply(
      200, R"({"desired":"on","phase":"committed","protection_state":"protected"})")));
  MainLoopQueue main;
  GuardianRequestRunner runner(main);
  std::optional<GuardianResult<GuardianStatus>> result;
  std::thread::id ran_on;
  ASSERT_TRUE(runner.requestStatus(GuardianClient::atSocket(standin.path()), [&](auto status) {
    result = std::move(status);
    ran_on = std::this_thread::get_id();
  }));
  ASSERT_TRUE(main.waitFor(2s));
  EXPECT_TRUE(Readable(main.wakeFd()));
  EXPECT_FALSE(result.has_value());  // nothing runs before the main loop drains
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_FALSE(Readable(main.wakeFd()));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << DebugText(result->error());
  EXPECT_EQ((*result)->protectionState, "protected");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(GuardianRequestRunnerTest, SlowRequestsRunSideBySideWithoutHoldingTheCaller) {
  GuardianStandin first(GuardianStandin::Silent());
  GuardianStandin second(GuardianStandin::Silent());
  MainLoopQueue main;
  GuardianRequestRunner runner(main, 2);
  // A plain int will do: the callbacks run on the thread that drains, which is this one.
  int failures = 0;
  const auto started = std::chrono::steady_clock::now();
  for (const auto* standin : {&first, &second}) {
    GuardianClient client = GuardianClient::atSocket(standin->path());
    client.overrideTimeout = 0.4;
    ASSERT_TRUE(runner.requestRaw(client, GuardianEndpoint::Status{}, [&](auto body) {
      EXPECT_EQ(body, GuardianFailure(GuardianClientError::timedOut()));
      ++failures;
    }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  // Two waits of 0.4 s one after the other would take at least 0.8 s, past the 700 ms allowed
  // below.
  DrainUntil(main, [&] { return failures == 2; });
  EXPECT_EQ(failures, 2);
  // Two silent stand-ins take one socket each, so both waits ran at the same time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);
}

TEST(GuardianRequestRunnerTest, WaitingRequestsAreBoundedAndDroppedWhenTheRunnerGoes) {
  MainLoopQueue main;
  std::atomic<int> ran{0};
  const auto job = [&]() -> std::function<void()> {
    ++ran;
    return [] {};
  };
  {
    // No worker ever takes a request, as when every worker is busy.
    GuardianRequestRunner runner(main, 0, 2);
    EXPECT_TRUE(runner.submit(job));
    EXPECT_TRUE(runner.submit(job));
    // The two requests above fill the queue of 2, so the third is refused.
    EXPECT_FALSE(runner.submit(job));
  }
  // The runner is gone with two jobs still waiting: neither ran, and nothing was posted to the
  // main loop.
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(main.drain(), 0u);
}

}  // namespace
}  // namespace trelm::menu
