/*
 * Checks the engine with a manual clock and a snapshotter that records what it is asked to
 * restore. A parameter table covers arming with apply, undo and snapshot restore failing in
 * different combinations; separate tests cover refusals and an apply that throws. The deadline
 * tests run a ticker thread, move the clock forward and wait until the revert hook has reported,
 * because there the undo runs on that thread and not in the test body.
 */
#include "confirm/engine.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread.h"

namespace trelm::confirm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Every successful Capture yields the same ID, and either call fails with the text held in its
// optional. Restore records the ID before it can fail, so restored lists attempts and not
// successes.
class RecordingSnapshotter final : public Snapshotter {
 public:
  std::optional<std::string> capture_error;
  std::optional<std::string> restore_error;
  std::vector<std::string> restored;

  base::Result<Snapshot> Capture() override {
    if (capture_error) return base::Fail(base::Error(*capture_error));
    return Snapshot{.ID = "snap-1"};
  }
  base::Status Restore(const Snapshot& snapshot) override {
    restored.push_back(snapshot.ID);
    if (restore_error) return base::Fail(base::Error(*restore_error));
    return base::Ok();
  }
};

ChangeAction failing(std::string text) {
  return [text] { return base::Fail(base::Error(text)); };
}
// Holds n by reference, so the counter must outlive any call of the action.
ChangeAction counting(int& n) {
  return [&n] {
    ++n;
    return base::Ok();
  };
}

struct ArmCase {
  std::string name;
  bool apply_fails;
  enum { kNoUndo, kUndoWorks, kUndoFails } undo;
  bool restore_fails;
  // Compared with the whole error message, so the joined text and its order are part of what is
  // checked.
  std::string want;  // empty: success
  State want_state;
};

class EngineArm : public ::testing::TestWithParam<ArmCase> {};

TEST_P(EngineArm, AppliesOrRollsBackAndSaysWhich) {
  const ArmCase& c = GetParam();
  base::ManualClock clock;
  auto snapshots = std::make_shared<RecordingSnapshotter>();
  if (c.restore_fails) snapshots->restore_error = "snapshot gone";
  Engine engine({.clock = &clock, .snapshotter = snapshots});
  int applies = 0, undos = 0;
  ChangeAction apply = c.apply_fails ? failing("swap failed") : counting(applies);
  ChangeAction undo = c.undo == ArmCase::kNoUndo      ? ChangeAction{}
                      : c.undo == ArmCase::kUndoFails ? failing("swap back failed")
                                                      : counting(undos);

  auto got = engine.Arm(apply, undo);
  if (c.want.empty()) {
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_EQ(applies, 1);
    // A change that is still armed must leave the snapshot alone; restoring belongs to the
    // rollback.
    EXPECT_TRUE(snapshots->restored.empty());
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The snapshot is restored in each failing row, including those where the undo failed just
    // before it.
    EXPECT_THAT(snapshots->restored, ElementsAre("snap-1"));
    // failing() does not count its calls, so the kUndoFails rows expect 0 here although the undo
    // does run; its text in the message shows that it did.
    EXPECT_EQ(undos, c.undo == ArmCase::kUndoWorks ? 1 : 0);
  }
  // Failing rows end in kReverted even when the rollback failed: the state says that the restore
  // action has run, not that it succeeded.
  EXPECT_EQ(engine.state(), c.want_state);
}

// In UndoAndSnapshotFail, apply fails with "swap failed", the restore action then gathers one
// error from the undo and one from the snapshotter, and the engine joins those behind the apply
// error. That gives three lines in the order in which the steps ran.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineArm,
    ::testing::Values(
        ArmCase{"Applied", false, ArmCase::kUndoWorks, false, "", State::kArmed},
        ArmCase{"RolledBack", true, ArmCase::kUndoWorks, false,
                "apply failed and was rolled back: swap failed", State::kReverted},
        ArmCase{"RolledBackWithoutUndo", true, ArmCase::kNoUndo, false,
                "apply failed and was rolled back: swap failed", State::kReverted},
        ArmCase{"UndoFails", true, ArmCase::kUndoFails, false,
                "apply failed and so did the rollback (the system may be half-changed): "
                "swap failed\nundo: swap back failed",
                State::kReverted},
        ArmCase{"UndoAndSnapshotFail", true, ArmCase::kUndoFails, true,
                "apply failed and so did the rollback (the system may be half-changed): "
                "swap failed\nundo: swap back failed\nrestoring the snapshot: snapshot gone",
                State::kReverted}),
    [](const auto& info) { return info.param.name; });

// Neither is the dead-man tick woken by a refused change.
TEST(Engine, RefusesBeforeChangingAnything) {
  base::ManualClock clock;
  auto snapshots = std::make_shared<RecordingSnapshotter>();
  int arms = 0;
  Engine engine({.clock = &clock, .snapshotter = snapshots, .on_armed = [&] { ++arms; }});
  int applies = 0;

  EXPECT_EQ(engine.Arm(nullptr, nullptr).error().message(), "apply must not be nil");

  // A failing Capture stops Arm before the guard is touched, so the state stays idle and on_armed
  // is not called.
  snapshots->capture_error = "disk full";
  EXPECT_EQ(engine.Arm(counting(applies), nullptr).error().message(),
            "could not take the last-known-good snapshot, so the change was aborted: disk full");
  EXPECT_EQ(engine.state(), State::kIdle);
  EXPECT_EQ(arms, 0);

  snapshots->capture_error.reset();
  ASSERT_TRUE(engine.Arm(counting(applies), nullptr));
  // The second change is refused while the first is armed; applies and arms staying at 1 shows
  // that neither its apply nor the hook ran.
  EXPECT_TRUE(base::Is(engine.Arm(counting(applies), nullptr).error(), ErrAlreadyArmed));
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(arms, 1);
  EXPECT_TRUE(engine.Commit());
  EXPECT_TRUE(base::Is(engine.Commit().error(), ErrNotArmed));
}

TEST(Engine, AnApplyThatThrowsIsRolledBack) {
  base::ManualClock clock;
  Engine engine({.clock = &clock});
  int undos = 0;
  // runContained catches the exception inside Arm and turns it into "apply panicked: no slot",
  // which then takes the same rollback path as a returned error.
  auto got = engine.Arm([]() -> base::Status { throw std::logic_error("no slot"); },
                        counting(undos));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "apply failed and was rolled back: apply panicked: no slot");
  EXPECT_EQ(undos, 1);
  EXPECT_EQ(engine.state(), State::kReverted);
}

// An engine whose ticker runs on a manual clock; reports each revert it was told about,
// after the engine's own hook has run.
struct RunningEngine {
  // Declared before the engine and the run context, which both refer to it, so that it is
  // destroyed after them.
  base::ManualClock clock;
  std::mutex mu;
  std::condition_variable reverted;
  std::vector<std::pair<bool, std::string>> reverts;
  std::unique_ptr<Engine> engine;
  base::CancelableContext run = base::WithCancel(base::Context::Background(clock));
  base::Thread ticker;

  explicit RunningEngine(std::function<Engine::Options(base::Clock&)> options = {}) {
    Engine::Options o = options ? options(clock) : Engine::Options{.clock = &clock};
    // The hook is copied into the lambda before the assignment replaces o.on_revert, so the
    // wrapper calls the earlier hook and not itself.
    o.on_revert = [this, hook = o.on_revert](bool fired, const base::Status& s) {
      if (hook) hook(fired, s);
      std::lock_guard lock(mu);
      // A successful restore is stored as an empty text: {true, ""} means that the deadline fired
      // and the undo worked.
      reverts.emplace_back(fired, s ? "" : s.error().message());
      reverted.notify_all();
    };
    engine = std::make_unique<Engine>(std::move(o));
    ticker = base::Thread([this] {
      base::Ticker ticks(clock, Engine::kTickEvery);
      while (ticks.Wait(run.ctx)) engine->Tick();
    });
    EXPECT_TRUE(clock.WaitForPending(1));  // the ticker is running
  }
  ~RunningEngine() {
    // Cancelling has to come before Join, since the ticker loop runs until its Wait on this
    // context returns false.
    run.cancel();
    ticker.Join();
  }
  std::vector<std::pair<bool, std::string>> WaitReverts(std::size_t n) {
    std::unique_lock lock(mu);
    // The 10 s are real time, not the manual clock's. On a timeout the reverts seen so far are
    // returned, so the caller's check fails instead of the test hanging.
    reverted.wait_for(lock, 10s, [&] { return reverts.size() >= n; });
    return reverts;
  }
};

TEST(Engine, TheDeadlineUndoesAnUncommittedChangeOnce) {
  RunningEngine r;
  int undos = 0;
  ASSERT_TRUE(r.engine->Arm([] { return base::Ok(); }, counting(undos)));
  // Armed at 0 s with a 240 s window, the change is still 2 s short of its deadline at 238 s; the
  // next advance lands on 240 s exactly, which is enough to undo it.
  r.clock.Advance(238s);
  EXPECT_EQ(r.engine->state(), State::kArmed);
  r.clock.Advance(2s);
  EXPECT_THAT(r.WaitReverts(1), ElementsAre(std::pair<bool, std::string>{true, ""}));
  // Five more tick periods pass, and the undo count must stay at 1.
  r.clock.Advance(10s);
  EXPECT_EQ(undos, 1);
  EXPECT_EQ(r.engine->state(), State::kReverted);
  EXPECT_TRUE(base::Is(r.engine->Commit().error(), ErrNotArmed));
}

// The deadline's undo runs under the same lock as the control socket's changes.
TEST(Engine, TheDeadlineUndoHoldsTheChangeLock) {
  RunningEngine r;
  bool lock_was_held = false;
  ASSERT_TRUE(r.engine->Arm([] { return base::Ok(); }, [&] {
    // Probed from another thread because calling try_lock on a std::mutex that the calling thread
    // already owns is undefined behaviour.
    lock_was_held = !std::async(std::launch::async, [&] {
                       if (!r.engine->ChangeLock().try_lock()) return false;
                       r.engine->ChangeLock().unlock();
                       return true;
                     }).get();
    // The failing undo also shows that its error reaches the hook while fired stays true.
    return base::Fail(base::Error("route restore failed"));
  }));
  r.clock.Advance(240s);
  EXPECT_THAT(r.WaitReverts(1),
              ElementsAre(std::pair<bool, std::string>{true, "undo: route restore failed"}));
  EXPECT_TRUE(lock_was_held);
}

TEST(Engine, TheCoreEngineWaits240SecondsAndLogsEachRollback) {
  base::LogCapture log;
  RunningEngine r(CoreEngineOptions);
  bool fail_undo = false;
  auto undo = [&] {
    return fail_undo ? base::Fail(base::Error("route restore failed")) : base::Ok();
  };
  ASSERT_TRUE(r.engine->Arm([] { return base::Ok(); }, undo));
  r.clock.Advance(238s);
  EXPECT_EQ(r.engine->state(), State::kArmed);
  r.clock.Advance(2s);
  // Waiting here before fail_undo changes keeps that write from racing with the undo's read on the
  // ticker thread.
  r.WaitReverts(1);
  fail_undo = true;
  // Arming again from reverted starts a new window: armed at 240 s, due at 480 s.
  ASSERT_TRUE(r.engine->Arm([] { return base::Ok(); }, undo));
  r.clock.Advance(240s);
  r.WaitReverts(2);
  // The wrapper calls the logging hook before it counts the revert, so both messages are present
  // once the second wait has succeeded.
  EXPECT_THAT(log.Messages(),
              ElementsAre("dead-man rollback: restored to last-known-good",
                          "dead-man rollback failed (the system may be half-changed): "
                          "undo: route restore failed"));
}

}  // namespace
}  // namespace trelm::confirm
