// A scheduler over a scripted host: each attempt runs the next scripted step, the retry wait
// is recorded and either passes at once or holds until cut short.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "coreapi/client.h"
#include "guardian/recovery/scheduler.h"
#include "guardian/recovery/snapshot.h"

namespace trelm::guardian::testing {

using Step = std::function<RecoverySnapshot(const base::Context&, pathRecoveryTransaction&)>;

// The code goes in twice, as message text ("capture_missing: ") and as a typed detail, so a reader
// can get it from the error without parsing the text.
inline base::Error CodedFailure(const std::string& code) {
  base::Error err(code + ": ");
  err.WithDetail(coreapi::PathRecoveryError{.Code = code});
  return err;
}

// The attempt fails with the Core's code.
inline Step Fails(std::string code) {
  // Holds its own copy of the code, because the step runs on the scheduler's worker after Fails
  // has returned.
  return [code](const base::Context&, pathRecoveryTransaction& tx) {
    return failedPathRecoverySnapshot(tx.snapshot, {}, CodedFailure(code), base::RealClock().Now());
  };
}

inline Step Succeeds() {
  // The token is not looked at, so this step reports success even when a fence has already
  // canceled the attempt.
  return [](const base::Context&, pathRecoveryTransaction& tx) {
    coreapi::PathRecoverySnapshot core{.State = "succeeded", .Stage = "commit", .Attempt = 1};
    return completedPathRecoverySnapshot(tx.snapshot, core, base::RealClock().Now());
  };
}

// mu plays the part of the status lock here, so a test must not call the scheduler while holding
// it: the scheduler may hold its own lock when it asks for PublishedStatus.
class ScriptedHost final : public PathRecoveryHost {
 public:
  guardianapi::Status PublishedStatus() override {
    std::lock_guard lock(mu);
    guardianapi::Status status;
    status.Desired = desired;
    status.ProtectionState = protection;
    return status;
  }
  RecoverySnapshot ExecutePathRecovery(const base::Context& ctx, pathRecoveryTransaction& tx) override {
    Step step;
    {
      // The lock covers only the bookkeeping and the choice of step. Held across the step, it
      // would deadlock HoldUntilCanceled, which locks mu itself, and shut out the test thread.
      std::lock_guard lock(mu);
      ++running;
      // A high-water mark: two overlapping attempts would leave 2 here even after running has
      // dropped back to 0.
      max_running = std::max(max_running, running);
      attempts.push_back(tx);
      // Queued steps go before the generator. The generator is called with mu held, so it must not
      // lock mu; with neither, step stays empty and the attempt holds.
      if (!steps.empty()) {
        step = std::move(steps.front());
        steps.pop_front();
      } else if (generator) {
        step = generator();
      }
      changed.notify_all();
    }
    RecoverySnapshot outcome = step ? step(ctx, tx) : HoldUntilCanceled(ctx, tx);
    // The count and the outcome change under one lock, so a waiter that sees running at 0 also
    // finds the outcome recorded.
    std::lock_guard lock(mu);
    --running;
    outcomes.push_back(outcome);
    last_outcome = outcome;
    changed.notify_all();
    return outcome;
  }
  void RecordPathRecoveryIncident(std::string_view signature, std::string_view, std::string_view) override {
    std::lock_guard lock(mu);
    incidents.emplace_back(signature);
    // The worker files an incident right after the attempt it is about, before the next.
    incident_outcomes.push_back(last_outcome);
    changed.notify_all();
  }

  void PathRecoveryChanged() override {
    std::function<void()> hook;
    {
      // The hook is copied under the lock but called after it, so it may use the scheduler or this
      // host's locking methods without deadlock.
      std::lock_guard lock(mu);
      hook = on_changed;
      changed.notify_all();
    }
    if (hook) hook();
  }

  // The default step: runs until its token ends, and until `Release` when held.
  RecoverySnapshot HoldUntilCanceled(const base::Context& ctx, pathRecoveryTransaction& tx) {
    // Two gates in order: first the token must end, then hold_after_cancel must be false.
    // ReleaseHeld alone does not end an attempt whose token is still live.
    ctx.WaitDone();
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return !hold_after_cancel; });
    return failedPathRecoverySnapshot(tx.snapshot, {}, *ctx.Err(), base::RealClock().Now());
  }

  // Waits (bounded) until `pred` holds under the host's lock.
  template <typename Pred>
  bool Await(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // False means the limit passed with pred still unmet. pred runs with mu held, so it must read
    // the fields directly; calling Attempts() there would lock mu twice.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, pred);
  }
  std::size_t Attempts() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
  // Leaving out the second argument also puts protection back to "protected".
  void Set(std::string d, std::string p = "protected") {
    std::lock_guard lock(mu);
    desired = std::move(d);
    protection = std::move(p);
  }
  void Push(Step step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
  void Hold() {
    std::lock_guard lock(mu);
    hold_after_cancel = true;
  }
  void ReleaseHeld() {
    std::lock_guard lock(mu);
    hold_after_cancel = false;
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::string desired = "on";
  std::string protection = "protected";
  std::deque<Step> steps;
  // The step of an attempt when none is queued; none: hold until the token ends.
  std::function<Step()> generator;
  bool hold_after_cancel = false;
  int running = 0;
  int max_running = 0;
  std::vector<pathRecoveryTransaction> attempts;
  std::vector<RecoverySnapshot> outcomes;
  std::vector<std::string> incidents;
  RecoverySnapshot last_outcome;
  std::vector<RecoverySnapshot> incident_outcomes;
  // Runs inside each announcement of a changed recovery, without the host's lock.
  std::function<void()> on_changed;
};

class SchedulerFixture : public ::testing::Test {
 protected:
  PathRecoveryScheduler& Make() {
    PathRecoverySchedulerOptions options;
    // This token has no deadline, unlike the default one, so a held attempt ends only when
    // something cancels it.
    options.NewContext = [] { return base::WithCancel(base::Context::Background()); };
    options.RetryWait = [this](const base::Context& ctx, std::chrono::nanoseconds delay) -> base::Status {
      {
        // Runs on the worker, so host.mu guards waits too, and the notify lets Await watch for a
        // recorded delay. A test reading waits must hold that lock.
        std::lock_guard lock(host.mu);
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
        host.changed.notify_all();
      }
      if (!hold_retry_wait) return base::Ok();
      ctx.WaitDone();
      return base::Fail(*ctx.Err());
    };
    scheduler.emplace(host, std::move(options));
    return *scheduler;
  }
  // Ends the scheduler while the host and the fixture fields its callbacks use are still alive.
  void TearDown() override { scheduler.reset(); }

  RecoverySnapshot Request(std::string reason, std::string generation = "") {
    auto answer = scheduler->RequestPathRecovery({.Reason = std::move(reason), .Generation = std::move(generation)});
    // The message after << is evaluated only when the check fails, so error() is not touched on a
    // good answer.
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer.value_or(RecoverySnapshot{});
  }
  // Waits (real time, bounded) until the current snapshot is what `pred` wants.
  template <typename Pred>
  bool Shows(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // One poll per millisecond of the limit: 10 s gives 10000 polls, and somewhat more real time.
    // The check after the loop catches a change during the last sleep.
    for (auto i = limit.count(); i > 0; --i) {
      if (pred(scheduler->CurrentPathRecovery())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred(scheduler->CurrentPathRecovery());
  }
  bool ShowsState(const std::string& id, const std::string& state) {
    return Shows([&](const RecoverySnapshot& s) { return s.RecoveryID == id && s.State == state; });
  }
  bool Drained() { return scheduler->waitForPathRecoveries(base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)).ctx).has_value(); }
  std::vector<std::string> NetworkRecoveryLines() {
    std::vector<std::string> out;
    // The trailing space keeps out messages whose first word merely begins with network_recovery.
    for (const auto& m : logs.Messages()) {
      if (m.starts_with("network_recovery ")) out.push_back(m);
    }
    return out;
  }

  base::LogCapture logs;
  ScriptedHost host;
  bool hold_retry_wait = false;
  std::vector<std::chrono::milliseconds> waits;
  // Declared last so that it is destroyed first, before the host it refers to.
  std::optional<PathRecoveryScheduler> scheduler;
};

}  // namespace trelm::guardian::testing
