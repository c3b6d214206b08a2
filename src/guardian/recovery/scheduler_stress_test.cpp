// The scheduler under load: requests from many threads beside fences and a shutdown, and a
// flapping link's burst of requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "guardian/contract/errors.h"
#include "guardian/recovery/scheduler_fixture.h"

namespace trelm::guardian::testing {
namespace {

using namespace std::chrono_literals;

using PathRecoveryUnderLoad = SchedulerFixture;

// A random outcome, now and then after a short real pause, so that requests and fences meet
// attempts in every phase.
Step RandomStep(std::mt19937& rng) {
  // Both bounds are included, so each of the four outcomes has one chance in four.
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      return Succeeds();
    case 1:
      return Fails("capture_missing");
    case 2:
      return Fails("network_unavailable");
    default:
      return [](const base::Context& ctx, pathRecoveryTransaction& tx) {
        // The wait's result is dropped, so the step reports success even if its token ended during
        // the pause.
        ctx.Wait(2ms);
        return Succeeds()(ctx, tx);
      };
  }
}

TEST_F(PathRecoveryUnderLoad, RequestsFencesAndShutdownFromManyThreadsKeepOneTaskAndEndCleanly) {
  std::mutex rng_mu;
  // A fixed seed repeats the same sequence of outcomes, while thread timing still decides which
  // recovery meets which one.
  std::mt19937 rng(20261216);
  const std::chrono::milliseconds pause(std::uniform_int_distribution<int>(5, 40)(rng));
  host.generator = [&] {
    // The generator runs on the worker with host.mu held, so the order is host.mu, then rng_mu.
    std::lock_guard lock(rng_mu);
    return RandomStep(rng);
  };
  Make();
  std::atomic<bool> shut{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      // Each thread has its own generator, seeded 1 to 8, so the threads need no lock and follow
      // different sequences.
      std::mt19937 mine(t + 1);
      for (int i = 0; i < 300; ++i) {
        // Roll 0 opens a fence; 1 and 2 send "manual" and 3 sends "underlay_changed", all without
        // a generation; 4 to 9 send "underlay_changed" with one of g0 to g5. Six names among eight
        // threads make equal requests common.
        const int roll = std::uniform_int_distribution<int>(0, 9)(mine);
        if (roll == 0) {
          scheduler->beginPathRecoveryTransition(mine() % 2 ? pathRecoveryTransition::kOther
                                                          : pathRecoveryTransition::kTurnOff);
          // The yield gives other threads a chance to send requests while the fence is open. The
          // end must follow on every path, or the fence would stay open.
          std::this_thread::yield();
          scheduler->endPathRecoveryTransition();
          continue;
        }
        const std::string generation = roll < 4 ? "" : "g" + std::to_string(mine() % 6);
        auto answer = scheduler->RequestPathRecovery(
            {.Reason = roll < 3 ? "manual" : "underlay_changed", .Generation = generation});
        if (!answer) {
          // Shutting down is the one refusal accepted, and only once shut is set; the thread keeps
          // sending afterwards, so requests also meet a closed scheduler.
          EXPECT_TRUE(base::Is(answer.error(), ErrPathRecoveryShuttingDown)) << answer.error().message();
          EXPECT_TRUE(shut.load());
          ++refused;
        }
      }
    });
  }
  // The shutdown comes a random moment after the first attempt began: on a busy machine the
  // first attempt may start later than any fixed pause, and a shutdown before it tests nothing.
  std::thread stopper([&] {
    EXPECT_TRUE(host.Await([&] { return !host.attempts.empty(); })) << "no attempt began";
    std::this_thread::sleep_for(pause);
    // Set before the call, since a sender can be refused as soon as the shutdown begins and would
    // otherwise still read false.
    shut = true;
    scheduler->beginPathRecoveryShutdown();
  });
  for (auto& sender : senders) sender.join();
  stopper.join();
  EXPECT_TRUE(Drained());
  EXPECT_TRUE(host.Await([&] { return host.running == 0; }));
  const std::size_t attempts = host.Attempts();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(host.Attempts(), attempts) << "no attempt after the drain";
  // Taken only after the last Attempts() call, which locks the same mutex.
  std::lock_guard lock(host.mu);
  EXPECT_EQ(host.max_running, 1);
  // Each incident is about a failed attempt that was its recovery's last.
  std::set<std::string> filed;
  for (const auto& outcome : host.incident_outcomes) {
    EXPECT_EQ(outcome.State, "failed");
    EXPECT_TRUE(filed.insert(outcome.RecoveryID).second) << "two incidents for " << outcome.RecoveryID;
    std::int64_t later_attempts = 0;
    for (const auto& tx : host.attempts) {
      // Adds 1 for each later attempt: an incident filed at attempt 2 with an attempt 3 recorded
      // for the same recovery gives 1 and fails the check.
      later_attempts += tx.snapshot.RecoveryID == outcome.RecoveryID && tx.snapshot.Attempt > outcome.Attempt;
    }
    EXPECT_EQ(later_attempts, 0) << outcome.RecoveryID << " was tried again after its incident";
  }
}

TEST_F(PathRecoveryUnderLoad, ARecoveryThatFailsForGoodWithNothingElseAroundFilesExactlyOneIncident) {
  std::mutex rng_mu;
  std::mt19937 rng(7);
  host.generator = [&] {
    std::lock_guard lock(rng_mu);
    return RandomStep(rng);
  };
  Make();
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Staggers the fences: thread 0 opens one at i = 0, 17, 34 and so on to 85, thread 7 at 7
        // to 92, six per thread. The request below is still sent in those rounds.
        if (i % 17 == t) {
          scheduler->beginPathRecoveryTransition(pathRecoveryTransition::kOther);
          scheduler->endPathRecoveryTransition();
        }
        (void)scheduler->RequestPathRecovery({.Reason = "underlay_changed", .Generation = "g" + std::to_string(i % 5)});
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // The snapshot is ignored; the poll waits for the scheduler to be idle, so the count taken below
  // cannot be moved by the burst.
  ASSERT_TRUE(Shows([&](const RecoverySnapshot&) { return !scheduler->pathRecoveryBusy(); }));
  const RecoverySnapshot settled = scheduler->CurrentPathRecovery();
  EXPECT_THAT((std::set<std::string>{"succeeded", "failed", "ignored"}), ::testing::Contains(settled.State));

  std::size_t before = 0;
  {
    std::lock_guard lock(host.mu);
    before = host.incidents.size();
    // The burst may have filed incidents, hence the baseline. With no generator, an unexpected
    // extra attempt would hold instead of drawing a random outcome.
    host.generator = nullptr;
  }
  // Queued before the request, because the worker may start at once and would find no step to run.
  host.Push(Fails("capture_missing"));
  const RecoverySnapshot last = Request("manual", "final");
  ASSERT_TRUE(host.Await([&] { return host.incidents.size() == before + 1; }));
  ASSERT_TRUE(Shows([&](const RecoverySnapshot& s) { return s.State == "failed" && !scheduler->pathRecoveryBusy(); }));
  // Leaves time for a wrong second incident to show up before the count is checked again.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(host.mu);
  EXPECT_EQ(host.incidents.size(), before + 1);
  EXPECT_EQ(host.incident_outcomes.back().RecoveryID, last.RecoveryID);
  EXPECT_EQ(host.max_running, 1);
}

TEST_F(PathRecoveryUnderLoad, AFlappingLinksBurstKeepsOneRunningAndOneWaitingAndTheStatusQuick) {
  // With no step queued the first attempt holds, and Hold keeps it running even after its token
  // ends, so the whole burst meets a busy worker.
  host.Hold();
  Make();
  Request("underlay_changed", "flap-0");
  // A step is chosen when an attempt begins, so the first must have begun before Succeeds is
  // queued below, or it would take that step itself.
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  std::chrono::steady_clock::duration slowest{};
  for (int i = 1; i <= 10000; ++i) {
    ASSERT_TRUE(scheduler->RequestPathRecovery({.Reason = "underlay_changed", .Generation = "flap-" + std::to_string(i)}));
    // Samples the status 100 times across the burst; the limit below applies to the slowest call,
    // not the average.
    if (i % 100 == 0) {
      const auto start = std::chrono::steady_clock::now();
      (void)scheduler->currentPathRecoveryStatus();
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
  }
  EXPECT_LT(slowest, 50ms);
  EXPECT_EQ(scheduler->currentPathRecoveryStatus().NetworkGeneration, "flap-10000");
  // Queued before the release, so the waiting recovery finds its step as soon as the held attempt
  // returns.
  host.Push(Succeeds());
  host.ReleaseHeld();
  // The first token has no deadline, so this is reached only if the scheduler canceled that
  // attempt.
  ASSERT_TRUE(Shows([](const RecoverySnapshot& s) { return s.Generation == "flap-10000" && s.State == "succeeded"; }));
  EXPECT_EQ(host.Attempts(), 2u) << "the held one and the last waiting one";
  std::lock_guard lock(host.mu);
  EXPECT_EQ(host.max_running, 1);
  // Replaced requests use up numbers too: flap-0 got 1 and flap-i got i + 1, so flap-10000 is
  // 10001 although only two attempts ran.
  EXPECT_EQ(host.attempts[1].snapshot.RecoveryID, "recovery-10001");
}

}  // namespace
}  // namespace trelm::guardian::testing
