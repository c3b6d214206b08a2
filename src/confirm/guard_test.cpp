/*
 * Drives the guard by hand on a manual clock, calling Tick directly instead of running a ticker. A
 * table checks events against starting states for the error, the next state, the number of
 * restores and whether a tick fired. The remaining tests cover what a single step cannot show: a
 * fresh deadline after arming again, a restore that throws, and calls that arrive while a restore
 * is still running on another thread.
 */
#include "confirm/guard.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::confirm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kWindow = 240s;

struct Fixture {
  base::ManualClock clock;
  // Declared after clock because it keeps a reference to it.
  Guard guard{kWindow, clock};
  int restores = 0;

  RestoreAction Counting() {
    // Captures the fixture itself, so the action must not run after the fixture is gone.
    return [this] {
      ++restores;
      return base::Ok();
    };
  }
  // Brings the guard into `state` by the ordinary events.
  void Enter(State state) {
    if (state == State::kIdle) return;
    ASSERT_TRUE(guard.Arm(Counting()));
    if (state == State::kCommitted) {
      ASSERT_TRUE(guard.Commit());
    }
    if (state == State::kReverted) {
      ASSERT_TRUE(guard.Rollback());
    }
    // Reaching kReverted has already run the restore once; clearing the count leaves only what the
    // tested event does.
    restores = 0;
  }
};

enum class Event { kArm, kCommit, kRollback, kTickEarly, kTickAtDeadline, kTickLate };

struct TransitionCase {
  State from;
  Event event;
  const base::Sentinel* want_error;  // null: success
  State to;
  int want_restores;
  bool want_fired;
};

class GuardTransitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(GuardTransitions, FollowTheStateTable) {
  const TransitionCase& c = GetParam();
  Fixture f;
  f.Enter(c.from);
  base::Status got = base::Ok();
  // Stays false for the events that are not ticks, which is why their rows expect no firing.
  bool fired = false;
  switch (c.event) {
    case Event::kArm:
      got = f.guard.Arm(f.Counting());
      break;
    case Event::kCommit:
      got = f.guard.Commit();
      break;
    case Event::kRollback:
      got = f.guard.Rollback();
      break;
    case Event::kTickEarly:
    case Event::kTickAtDeadline:
    case Event::kTickLate: {
      // Lands 1 ns short of the deadline, exactly on it, or 2 s past it. The result is in
      // nanoseconds because whole seconds cannot hold the first value.
      auto advance = c.event == Event::kTickEarly        ? kWindow - 1ns
                     : c.event == Event::kTickAtDeadline ? std::chrono::nanoseconds(kWindow)
                                                         : kWindow + 2s;
      f.clock.Advance(advance);
      TickResult tick = f.guard.Tick();
      fired = tick.fired;
      got = tick.status;
      break;
    }
  }
  if (c.want_error) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.want_error)) << got.error().message();
  } else {
    EXPECT_TRUE(got) << got.error().message();
  }
  EXPECT_EQ(f.guard.state(), c.to);
  EXPECT_EQ(f.restores, c.want_restores);
  EXPECT_EQ(fired, c.want_fired);
}

constexpr State kIdle = State::kIdle, kArmed = State::kArmed, kCommitted = State::kCommitted,
                kReverted = State::kReverted;

// Arm, Commit and Rollback are each tried from all four states. The early and exact ticks are
// tried from armed alone, the late tick from every state. Outside armed a late tick succeeds
// without firing, whereas Commit and Rollback there give ErrNotArmed.
INSTANTIATE_TEST_SUITE_P(
    Table, GuardTransitions,
    ::testing::Values(
        TransitionCase{kIdle, Event::kArm, nullptr, kArmed, 0, false},
        TransitionCase{kCommitted, Event::kArm, nullptr, kArmed, 0, false},
        TransitionCase{kReverted, Event::kArm, nullptr, kArmed, 0, false},
        TransitionCase{kArmed, Event::kArm, &ErrAlreadyArmed, kArmed, 0, false},
        TransitionCase{kArmed, Event::kCommit, nullptr, kCommitted, 0, false},
        TransitionCase{kArmed, Event::kRollback, nullptr, kReverted, 1, false},
        TransitionCase{kArmed, Event::kTickEarly, nullptr, kArmed, 0, false},
        TransitionCase{kArmed, Event::kTickAtDeadline, nullptr, kReverted, 1, true},
        TransitionCase{kArmed, Event::kTickLate, nullptr, kReverted, 1, true},
        TransitionCase{kIdle, Event::kCommit, &ErrNotArmed, kIdle, 0, false},
        TransitionCase{kCommitted, Event::kCommit, &ErrNotArmed, kCommitted, 0, false},
        TransitionCase{kReverted, Event::kCommit, &ErrNotArmed, kReverted, 0, false},
        TransitionCase{kIdle, Event::kRollback, &ErrNotArmed, kIdle, 0, false},
        TransitionCase{kCommitted, Event::kRollback, &ErrNotArmed, kCommitted, 0, false},
        TransitionCase{kReverted, Event::kRollback, &ErrNotArmed, kReverted, 0, false},
        TransitionCase{kIdle, Event::kTickLate, nullptr, kIdle, 0, false},
        TransitionCase{kCommitted, Event::kTickLate, nullptr, kCommitted, 0, false},
        TransitionCase{kReverted, Event::kTickLate, nullptr, kReverted, 0, false}));

TEST(Guard, ReportsStateNamesAndTheRestoreError) {
  EXPECT_EQ(StateName(State::kIdle), "idle");
  EXPECT_EQ(StateName(State::kArmed), "armed");
  EXPECT_EQ(StateName(State::kCommitted), "committed");
  EXPECT_EQ(StateName(State::kReverted), "reverted");

  Fixture f;
  // The restore's own error comes back from Rollback unchanged, and the guard still ends reverted.
  ASSERT_TRUE(f.guard.Arm([] { return base::Fail(base::Error("route delete failed")); }));
  auto got = f.guard.Rollback();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "route delete failed");
  EXPECT_EQ(f.guard.state(), State::kReverted);
}

TEST(Guard, ExpiryRunsTheRestoreOnceAndARearmGetsAFreshDeadline) {
  Fixture f;
  // The first change is armed at 0 s and due at 240 s. It is committed at 100 s and the second is
  // armed then, due at 340 s. Advancing by 190 s reaches 290 s, where nothing may fire; 50 s more
  // reaches 340 s, where it must.
  ASSERT_TRUE(f.guard.Arm(f.Counting()));
  f.clock.Advance(100s);
  ASSERT_TRUE(f.guard.Commit());
  ASSERT_TRUE(f.guard.Arm(f.Counting()));
  // The first deadline would have passed here; the second one has not.
  f.clock.Advance(kWindow - 50s);
  EXPECT_FALSE(f.guard.Tick().fired);
  f.clock.Advance(50s);
  EXPECT_TRUE(f.guard.Tick().fired);
  // The deadline is still in the past, but the guard is reverted, so a repeated tick does nothing.
  EXPECT_FALSE(f.guard.Tick().fired);
  EXPECT_EQ(f.restores, 1);
  EXPECT_TRUE(base::Is(f.guard.Commit().error(), ErrNotArmed));
}

TEST(Guard, ARestoreThatThrowsIsContainedAndTheGuardEndsReverted) {
  Fixture f;
  ASSERT_TRUE(f.guard.Arm([]() -> base::Status { throw std::runtime_error("bad route"); }));
  f.clock.Advance(kWindow);
  TickResult tick = f.guard.Tick();
  EXPECT_TRUE(tick.fired);
  ASSERT_FALSE(tick.status);
  // Matches the end of the message only, leaving the name given to the action out of the check.
  EXPECT_THAT(tick.status.error().message(), HasSubstr("panicked: bad route"));
  EXPECT_EQ(f.guard.state(), State::kReverted);
  // A failed restore must not block later changes.
  EXPECT_TRUE(f.guard.Arm(f.Counting()));
}

// While a restore runs the change is still in place: nothing may arm over it, commit it or
// run its restore a second time, and only its end makes the guard reverted.
TEST(Guard, NothingArmsWhileARestoreIsStillRunning) {
  Fixture f;
  // entered says that the restore has begun, and release lets it end. Together they hold the guard
  // in its reverting phase for as long as the checks need, with no sleeps.
  std::promise<void> entered, release;
  auto release_future = release.get_future();
  ASSERT_TRUE(f.guard.Arm([&] {
    ++f.restores;
    entered.set_value();
    release_future.wait();
    return base::Ok();
  }));
  // Needs its own thread, because Rollback does not return until the restore has been released.
  auto rollback = std::async(std::launch::async, [&] { return f.guard.Rollback(); });
  entered.get_future().wait();

  // The reverting phase reads as armed from outside, yet the Commit and Rollback below are refused
  // as not armed. These calls can return at all only because the restore runs with the guard's
  // mutex released.
  EXPECT_EQ(f.guard.state(), State::kArmed);
  EXPECT_TRUE(base::Is(f.guard.Arm(f.Counting()).error(), ErrAlreadyArmed));
  EXPECT_TRUE(base::Is(f.guard.Commit().error(), ErrNotArmed));
  EXPECT_TRUE(base::Is(f.guard.Rollback().error(), ErrNotArmed));
  // The deadline is reached while the restore is in progress; a tick that fired here would undo
  // the change twice.
  f.clock.Advance(kWindow);
  EXPECT_FALSE(f.guard.Tick().fired);

  release.set_value();
  // Has to follow the release, or it would wait forever. It also makes the other thread's work
  // visible before restores is read.
  EXPECT_TRUE(rollback.get());
  EXPECT_EQ(f.guard.state(), State::kReverted);
  EXPECT_EQ(f.restores, 1);
  EXPECT_TRUE(f.guard.Arm(f.Counting()));
}

}  // namespace
}  // namespace trelm::confirm
