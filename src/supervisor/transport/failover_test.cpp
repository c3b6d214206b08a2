/*
 * Checks the failover loop against simulated time and a fake slot. The table cases call step
 * directly every 5 simulated seconds and compare the swap attempts with their times, and in some
 * cases the log. The last test runs runFailover on a worker thread with a manual clock, and waits
 * for each step to begin before it moves time on.
 */
#include "supervisor/transport/failover.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

struct Attempt {
  int at;  // seconds since the start
  std::string link;
  bool ok;
  bool operator==(const Attempt&) const = default;
};

// GoogleTest finds this through the argument's namespace and uses it to print attempts in failure
// messages.
void PrintTo(const Attempt& a, std::ostream* os) {
  *os << "{" << a.at << "s " << a.link << (a.ok ? " ok}" : " failed}");
}

// A main slot whose links are up or down: the slot is healthy while its link is up, and a
// swap succeeds only to a link that is up.
class FakeSlot final : public failoverHost {
 public:
  std::map<std::string, bool> up;
  std::string current;
  std::vector<Attempt> attempts;
  // Set by the test before each step, only to stamp the attempts; the loop gets its own time as an
  // argument.
  int now = 0;

  std::string CurrentLink() const override { return current; }
  bool Healthy() const override { return up.contains(current) && up.at(current); }
  base::Status SwapTo(const std::string& link) override {
    // A link not yet in the map is added as down, so a swap to it is recorded and fails.
    bool ok = up[link];
    attempts.push_back({now, link, ok});
    if (!ok) return base::Fail(base::Error("candidate never became healthy"));
    current = link;
    return base::Ok();
  }
};

// At second `at`, before that tick: link goes up or down, or (`switch_to`) the slot is moved
// from outside the loop.
struct Event {
  int at;
  std::string link;
  bool up;
  // The link's health is set from `up` in this case too, so a move to a working link needs both
  // flags.
  bool switch_to = false;
};

struct Scenario {
  std::string name;
  std::vector<std::string> transports;
  std::string start;
  std::vector<Event> events;  // in time order; those at 0 set the starting health
  int until;                  // last tick, seconds
  // Failed attempts are listed as well, in the order they were made.
  std::vector<Attempt> want;
  std::vector<std::string> want_logs;  // empty: not checked
};

class Failover : public ::testing::TestWithParam<Scenario> {};

TEST_P(Failover, MovesTheSlotAsTheRulesSay) {
  const Scenario& s = GetParam();
  base::LogCapture log;
  FakeSlot slot;
  slot.current = s.start;
  // Listed links start up, so a scenario names only those that go down. A start link from outside
  // the list has no entry and counts as unhealthy.
  for (const auto& link : s.transports) slot.up[link] = true;
  base::ManualClock clock;
  const auto start = clock.Now();
  // Only runFailover reads the interval, so the 5 s stride below takes its place.
  failoverLoop loop(slot, s.transports, failoverTiming{});
  std::size_t next = 0;
  for (int t = 0; t <= s.until; t += 5) {
    // The scan stops at the first event still to come, which is why events must be in time order.
    // One that falls between two ticks takes effect at the next.
    for (; next < s.events.size() && s.events[next].at <= t; ++next) {
      const Event& e = s.events[next];
      slot.up[e.link] = e.up;
      if (e.switch_to) slot.current = e.link;
    }
    slot.now = t;
    loop.step(start + std::chrono::seconds(t));
  }
  EXPECT_THAT(slot.attempts, ElementsAreArray(s.want));
  if (!s.want_logs.empty()) {
    EXPECT_THAT(log.Messages(), ElementsAreArray(s.want_logs));
  }
}

// The captured messages are compared whole and in order, so this must match the loop's text
// exactly.
const std::string kNoAlternative =
    "failover: no alternative transport is usable, keeping the current one and blocking "
    "(this looks like a network problem, so it does not flap between them)";

// Times follow from the default timing. A link down from 0 is left at 25 s and the way back is
// tried at 325 s. Failed tries then wait 600, 1200, 1800 and again 1800 s, which gives 925, 2125,
// 3925 and 5725 s. In the quiet spell, the failback at 325 s and the failover at 1025 s are 700 s
// apart, beyond the 600 s flap window, so the wait starts again at 300 s and ends at 1325 s. After
// the outside move to C, A works again but no plan is left to return to it.
INSTANTIATE_TEST_SUITE_P(
    Table, Failover,
    ::testing::Values(
        Scenario{"UnhealthyBrieflyThenHealthyAgainResetsTheWatch",
                 {"A", "B"},
                 "A",
                 {{0, "A", false}, {20, "A", true}, {30, "A", false}},
                 60,
                 // 25 s after the second spell began, not after the first.
                 {{55, "B", true}}},
        Scenario{"TriesTheNextListedLinksInTurn",
                 {"A", "B", "C"},
                 "B",
                 {{0, "B", false}, {0, "C", false}},
                 60,
                 {{25, "C", false}, {25, "A", true}},
                 {"failover: the current transport stayed unhealthy, switched to brook@A"}},
        Scenario{"OnTheFirstLinkNoFailbackIsTried",
                 {"A", "B", "C"},
                 "B",
                 {{0, "B", false}},
                 800,
                 {{25, "C", true}, {325, "A", true}}},
        Scenario{"EveryAlternativeBrokenWaitsForTheCooldown",
                 {"A", "B"},
                 "A",
                 {{0, "A", false}, {0, "B", false}, {100, "B", true}},
                 150,
                 {{25, "B", false}, {85, "B", false}, {145, "B", true}},
                 {kNoAlternative, kNoAlternative,
                  "failover: the current transport stayed unhealthy, switched to brook@B"}},
        Scenario{"ALinkFromOutsideTheListIsNeverFailedOver",
                 {"A", "B"},
                 "X",
                 {{0, "X", false}},
                 200,
                 {}},
        Scenario{"FailbackTriesHigherPriorityFirstAndBacksOffAfterAFlap",
                 {"A", "B", "C"},
                 "A",
                 {{0, "A", false}, {0, "B", false}, {100, "B", true}, {400, "B", false}},
                 2300,
                 {{25, "B", false}, {25, "C", true},
                  // 300 s later: A still broken, B works again.
                  {325, "A", false}, {325, "B", true},
                  // B fails 75 s after the failback: a flap, so 600 s before trying back.
                  {425, "C", true},
                  {1025, "A", false}, {1025, "B", false},
                  {2225, "A", false}, {2225, "B", false}},
                 {"failover: the current transport stayed unhealthy, switched to brook@C",
                  "failback: brook@B is usable again, switched back to it",
                  "failover: the current transport stayed unhealthy, switched to brook@C",
                  "failback: brook@A is still not usable, staying on brook@C; next try in 20m0s",
                  "failback: brook@A is still not usable, staying on brook@C; next try in 30m0s"}},
        Scenario{"AQuietSpellAfterAFailbackStartsAgainAt300s",
                 {"A", "B"},
                 "A",
                 {{0, "A", false}, {200, "A", true}, {1000, "A", false}, {1100, "A", true}},
                 1400,
                 {{25, "B", true}, {325, "A", true}, {1025, "B", true}, {1325, "A", true}}},
        Scenario{"FailedFailbacksDoubleUpTo30Minutes",
                 {"A", "B"},
                 "A",
                 {{0, "A", false}},
                 7000,
                 {{25, "B", true}, {325, "A", false}, {925, "A", false},
                  {2125, "A", false}, {3925, "A", false}, {5725, "A", false}}},
        Scenario{"AMoveFromOutsideDropsThePlannedFailback",
                 {"A", "B", "C"},
                 "A",
                 {{0, "A", false}, {100, "C", true, true}, {200, "A", true}},
                 1000,
                 {{25, "B", true}}}),
    [](const auto& info) { return info.param.name; });

TEST(FailbackPolicy, GrowDoublesUpToTheCeiling) {
  EXPECT_EQ(defaultFailback.grow(0s), 300s);
  EXPECT_EQ(defaultFailback.grow(-1s), 300s);
  EXPECT_EQ(defaultFailback.grow(300s), 600s);
  // Doubling would give 2400 s, so the ceiling applies.
  EXPECT_EQ(defaultFailback.grow(1200s), 1800s);
  EXPECT_EQ(defaultFailback.grow(1800s), 1800s);
}

// Counts the loop's steps (each asks for the health once) so a test moves time on only once
// the loop has acted on the last tick.
class SteppedSlot final : public failoverHost {
 public:
  explicit SteppedSlot(FakeSlot& slot) : slot_(slot) {}
  std::string CurrentLink() const override {
    std::lock_guard lock(mu_);
    return slot_.CurrentLink();
  }
  bool Healthy() const override {
    std::lock_guard lock(mu_);
    // Counted near the start of a step, before any swap. Seeing n steps therefore proves that n -
    // 1 have ended, not that the last one has.
    ++steps_;
    stepped_.notify_all();
    return slot_.Healthy();
  }
  base::Status SwapTo(const std::string& link) override {
    std::lock_guard lock(mu_);
    return slot_.SwapTo(link);
  }
  bool WaitSteps(int n) const {
    std::unique_lock lock(mu_);
    return stepped_.wait_for(lock, 10s, [&] { return steps_ >= n; });
  }

 private:
  FakeSlot& slot_;
  // Guards the fake slot and the counter between the worker and the test. Mutable because the
  // host's const methods lock and count too.
  mutable std::mutex mu_;
  mutable std::condition_variable stepped_;
  mutable int steps_ = 0;
};

TEST(RunFailover, WatchesOnlyWithTwoTransportsAndStopsWithItsContext) {
  base::LogCapture log;
  base::ManualClock clock;
  FakeSlot fake;
  fake.current = "A";
  fake.up = {{"A", false}, {"B", true}};
  SteppedSlot slot(fake);
  // Called on the test's own thread, so it has to return without its context ending; the check
  // below shows that it leaves nothing pending on the clock.
  runFailover(base::Context::Background(clock), slot, {"A"}, failoverTiming{}, clock);
  EXPECT_EQ(clock.Pending(), 0u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  // 25 s becomes 250 ms and the 5 s interval 50 ms, so five intervals after the first unhealthy
  // tick the slot may move.
  const auto timing = failoverTiming{}.Scaled(0.01);
  EXPECT_EQ(timing.failoverAfter, 250ms);
  EXPECT_EQ(timing.cooldown, 600ms);
  EXPECT_EQ(timing.back.first, 3s);
  base::Thread worker([&] { runFailover(ctx, slot, {"A", "B"}, timing, clock); });
  // Ticks at 50 ms: unhealthy from the first, moved 250 ms later, at the sixth.
  for (int tick = 1; tick <= 6; ++tick) {
    // Time moves only once something is pending on the clock, so that the worker does not miss the
    // tick.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(50ms);
    ASSERT_TRUE(slot.WaitSteps(tick));
    // The sixth step may be swapping at this moment, so the attempts are read without the lock
    // only on earlier ticks, where no swap is due.
    if (tick < 6) {
      EXPECT_TRUE(fake.attempts.empty()) << tick;
    }
  }
  // Cancelling ends the loop at its next wait; a step already under way still finishes its swap,
  // and the join makes its attempt visible here.
  cancel();
  worker.Join();  // the sixth step has ended
  // The fake's `now` is not moved in this test, so the attempt carries 0; the tick count shows
  // when it happened.
  EXPECT_EQ(fake.attempts, (std::vector<Attempt>{{0, "B", true}}));
}

}  // namespace
}  // namespace trelm::supervisor::detail
