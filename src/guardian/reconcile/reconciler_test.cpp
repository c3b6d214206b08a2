/*
 * Checks the reconcile rules at three depths: the pure decision functions, single steps of a
 * Reconciler over a fake target, and the whole loop on its own thread. Harness ties the fake, a
 * manual clock and the Reconciler together, so intervals of minutes pass by advancing the clock.
 * The fake answers from plain fields the test sets and records what was called, including whether
 * an action ran while the slot was held. Loop tests go through LoopRun, which must see the loop
 * back in its wait before it advances the clock.
 */
#include "guardian/reconcile/reconciler.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/thread.h"
#include "guardian/process/test_support.h"

namespace trelm::guardian::reconcile {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
constexpr Tristate T = Tristate::True;
constexpr Tristate F = Tristate::False;
constexpr Tristate U = Tristate::Unknown;

// Takes Core, DNS and barrier in that order. The remaining fields keep their defaults, which
// FormatObserved prints as unknown.
ObservedState Seen(Tristate core, Tristate dns, Tristate barrier) {
  ObservedState observed;
  observed.CoreSocket = core;
  observed.DNSManaged = dns;
  observed.BarrierPresent = barrier;
  return observed;
}

TEST(ReconcileDecide, ActionsAndHoldsFollowTheTable) {
  struct Case {
    const char* name;
    ReconcileInput input;
    ReconcileDecision want;
  };
  auto on = [](ObservedState o) { return ReconcileInput{.Desired = "on", .Observed = o}; };
  auto off = [](ObservedState o) { return ReconcileInput{.Desired = "off", .Observed = o}; };
  // With this observation and "on" the result would be start_core, so each fenced case also proves
  // that the hold suppresses an action. Each copy below clears the reason ranked highest in the
  // one before, which lets the next reason show.
  ReconcileInput all_fences = on(Seen(F, F, F));
  all_fences.RecoveryBlocked = all_fences.PathRecoveryBusy = all_fences.OwnershipUncertain = true;
  all_fences.MaintenanceHold = all_fences.IntentUnreadable = true;
  ReconcileInput path_and_later = all_fences;
  path_and_later.RecoveryBlocked = false;
  ReconcileInput uncertain_and_later = path_and_later;
  uncertain_and_later.PathRecoveryBusy = false;
  ReconcileInput hold_and_unreadable = uncertain_and_later;
  hold_and_unreadable.OwnershipUncertain = false;
  ReconcileInput unreadable = hold_and_unreadable;
  unreadable.MaintenanceHold = false;
  // The Unknown rows matter as much as the others: a Core of U with DNS F yields nothing, because
  // neither a start nor a DNS change is justified without knowing the Core's state. An empty
  // desired state yields nothing either, whatever was observed.
  const Case cases[] = {
      {"on, no Core", on(Seen(F, F, T)), {{"start_core"}, ""}},
      {"on, Core unknown, DNS off", on(Seen(U, F, U)), {{}, ""}},
      {"on, Core up, DNS lost", on(Seen(T, F, U)), {{"manage_dns"}, ""}},
      {"on, Core up, DNS unknown", on(Seen(T, U, U)), {{}, ""}},
      {"on, converged", on(Seen(T, T, F)), {{}, ""}},
      {"off, everything left", off(Seen(T, T, T)), {{"stop_core", "clear_orphan_barrier", "restore_dns"}, ""}},
      {"off, only a Core", off(Seen(T, F, F)), {{"stop_core"}, ""}},
      {"off, only DNS", off(Seen(F, T, U)), {{"restore_dns"}, ""}},
      {"off, all unknown", off(Seen(U, U, U)), {{}, ""}},
      {"unknown desired", ReconcileInput{.Desired = "", .Observed = Seen(F, T, T)}, {{}, ""}},
      {"every fence", all_fences, {{}, "recovery_blocked"}},
      {"path recovery first after recovery", path_and_later, {{}, "path_recovery_in_flight"}},
      {"ownership before hold", uncertain_and_later, {{}, "ownership_uncertain"}},
      {"hold before unreadable", hold_and_unreadable, {{}, "maintenance_hold"}},
      {"unreadable", unreadable, {{}, "intent_unreadable"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Decide(c.input), c.want) << c.name;
}

TEST(ReconcilePacing, UnchangedRoundsDoubleToTenMinutesAndPanicsDoubleTheBase) {
  // Five doublings of 30 s would give 960 s, so from index 5 on the cap of 600 s holds.
  const std::chrono::seconds want[] = {30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(NextReconcileInterval(i), want[i]) << i;
  EXPECT_EQ(ReconcilePanicBackoff(30s, 0), 30s);
  EXPECT_EQ(ReconcilePanicBackoff(30s, 1), 60s);
  EXPECT_EQ(ReconcilePanicBackoff(30s, 2), 120s);
  // One doubling gives 800 s, which the cap cuts to 600 s. The 900 s base below already exceeds
  // the cap and is kept.
  EXPECT_EQ(ReconcilePanicBackoff(400s, 1), 600s);
  EXPECT_EQ(ReconcilePanicBackoff(900s, 3), 900s);
  // Forty doublings of 30 s do not fit a signed 64-bit count of nanoseconds, so the result has to
  // stop at the cap rather than wrap.
  EXPECT_EQ(ReconcilePanicBackoff(30s, 40), 600s);
}

TEST(ReconcileStartAdmission, NoSecondCoreAndNoBlindStart) {
  // No scan at all and a scan that failed share one code; only the failed one has a message to put
  // in the detail.
  EXPECT_EQ(DecideStartCoreAdmission(std::nullopt).code, "core_scan_failed");
  auto failed = DecideStartCoreAdmission(base::Result<std::vector<Process>>(base::Fail(base::Error("proc gone"))));
  EXPECT_EQ(failed.code, "core_scan_failed");
  EXPECT_EQ(failed.detail, "proc gone");
  // The detail names the first process in the list, 41, next to the full count of 2.
  auto present = DecideStartCoreAdmission(std::vector<Process>{{.PID = 41}, {.PID = 42}});
  EXPECT_EQ(present.code, "core_process_present");
  EXPECT_EQ(present.detail, "cores=2 first_pid=41");
  EXPECT_EQ(DecideStartCoreAdmission(std::vector<Process>{}).code, "");
}

// A manager as the loop sees it, with every answer set by the test and every call recorded.
class FakeTarget final : public ReconcilePort {
 public:
  // Stands for the held slot: its destructor gives the slot up, so slot_held is true exactly from
  // a successful AcquireMutation until the Reconciler lets the slot go.
  struct Slot final : ReconcileSlot {
    explicit Slot(FakeTarget& t) : t(t) {}
    ~Slot() override { t.slot_held = false; }
    bool RecoveryBlocked() override { return t.recovery_blocked; }
    bool OwnershipUncertain() override { return t.uncertain; }
    base::Status RestoreDNS(const base::Context&) override { return t.Run("restore_dns"); }
    base::Status ClearOrphanBarrier(const base::Context&) override { return t.Run("clear_orphan_barrier"); }
    void HoldLeftBarrier(const base::Context&) override {
      EXPECT_TRUE(t.slot_held);
      ++t.barrier_holds;
    }
    base::Status ReconcileManageDNS(const base::Context&) override { return t.Run("manage_dns"); }
    base::Status StartCoreWithBarrierRelease(const base::Context& ctx) override {
      // Keeps the deadline the Reconciler chose, so a test can tell the restart timeout from the
      // general execute timeout.
      t.start_deadline = ctx.Deadline();
      return t.Run("start_core");
    }
    FakeTarget& t;
  };

  base::Result<std::unique_ptr<ReconcileSlot>> AcquireMutation(const base::Context&) override {
    // Counted before the busy check, so a refused request counts too. The busy answer comes at
    // once, without using up the caller's 200 ms.
    ++acquisitions;
    if (slot_busy) return base::Fail(base::Error("guardian is busy with another operation"));
    slot_held = true;
    return std::make_unique<Slot>(*this);
  }
  base::Result<IntentSnapshot> LoadIntentSnapshot(base::Clock::TimePoint) override {
    // The loop thread reads the intent here, so the lock covers the fields this answer is built
    // from.
    std::lock_guard lock(mu);
    if (intent_unreadable) return base::Fail(base::Error("maintenance hold unreadable"));
    std::string desired_now = desired;
    // Each read uses up one queued answer, and once the queue is empty the answer is desired
    // again. This lets the intent change between a decision and its execution.
    if (!desired_after.empty()) {
      desired_now = desired_after.front();
      desired_after.pop_front();
    }
    return IntentSnapshot{.Desired = desired_now, .Hold = {}, .HoldArmed = hold_armed};
  }
  bool PathRecoveryBusy() override { return path_busy; }
  void RetireContradictedPathRecovery(const ObservedState&) override { ++retire_calls; }
  std::optional<base::Result<std::vector<Process>>> ScanForStartCore() override { return scan; }
  // Independent of scan, so the report's core scan stays the same from round to round and cannot
  // make rounds differ.
  guardianapi::ReconcileCoreScan MeasureRunningCores() override { return {.Measured = true, .Cores = 0, .Reason = ""}; }
  void RecordThroughputObservation(const ObservedState&) override {}
  void RecordReconcileRound(guardianapi::ReconcileReport report) override {
    std::lock_guard lock(mu);
    reports.push_back(std::move(report));
  }
  std::atomic<std::int32_t>& StartCoreAttempts() override { return attempts; }
  std::atomic<std::int64_t>& LastStartCoreAttempt() override { return last_attempt; }
  // Differs from the 20 s of kReconcileExecuteTimeout, so a start given the wrong limit shows in
  // start_deadline.
  std::chrono::nanoseconds RestartTimeout() override { return 25s; }
  void OnWake(std::function<void()> wake) override { on_wake = std::move(wake); }
  std::function<void()> on_wake;

  base::Status Run(const std::string& action) {
    std::lock_guard lock(mu);
    // Every action method of the slot comes through here, which makes holding the slot a condition
    // checked on each one.
    EXPECT_TRUE(slot_held) << action << " ran without the mutation slot";
    ran.push_back(action);
    if (fail_actions) return base::Fail(base::Error("boom"));
    return base::Ok();
  }

  std::mutex mu;
  std::string desired = "on";
  std::deque<std::string> desired_after;  // answers of later snapshot reads, one each
  bool hold_armed = false;
  bool intent_unreadable = false;
  bool path_busy = false;
  bool recovery_blocked = false;
  bool uncertain = false;
  bool slot_busy = false;
  bool slot_held = false;
  bool fail_actions = false;
  int acquisitions = 0;
  int retire_calls = 0;
  int barrier_holds = 0;
  // A scan that succeeded and found nothing, so a start is admitted unless a test says otherwise.
  std::optional<base::Result<std::vector<Process>>> scan = std::vector<Process>{};
  std::vector<std::string> ran;
  std::vector<guardianapi::ReconcileReport> reports;
  std::optional<base::Clock::TimePoint> start_deadline;
  std::atomic<std::int32_t> attempts{0};
  std::atomic<std::int64_t> last_attempt{0};
};

// The order of the members matters: the Reconciler's constructor and destructor both call
// target.OnWake, so target and wake are declared before it and destroyed after it. The clock
// lambdas read clock and wall_offset at each call, so later changes take effect.
struct Harness {
  Harness() : reconciler(target, wake, WaitClocks{.wall = [this] { return clock.Now() + wall_offset; },
                                                 .monotonic = [this] { return clock.Now().time_since_epoch(); }}) {}
  base::ManualClock clock;
  // Shifts the wall clock alone, which imitates a sleep of the machine or a clock that was set
  // back.
  std::chrono::nanoseconds wall_offset{0};
  FakeTarget target;
  WakeSignal wake;
  Reconciler reconciler;
  base::Context ctx = base::Context::Background(clock);
};

TEST(ReconcileOnce, FlagsThatHoldTheRoundKeepTheFencesUnread) {
  struct Case {
    const char* name;
    bool hold, path_busy, slot_busy;
    std::string want_held;
    int want_acquisitions;
  };
  const Case cases[] = {
      {"hold with recovery blocked", true, false, false, "maintenance_hold", 0},
      {"path recovery with recovery blocked", false, true, false, "path_recovery_in_flight", 0},
      {"recovery blocked alone", false, false, false, "recovery_blocked", 1},
      {"slot busy", false, false, true, "mutation_busy", 1},
  };
  for (const Case& c : cases) {
    Harness h;
    // Set in every case. Where a hold or a path recovery is reported instead, the fence was not
    // read at all, which the acquisition count of 0 confirms.
    h.target.recovery_blocked = true;
    h.target.hold_armed = c.hold;
    h.target.path_busy = c.path_busy;
    h.target.slot_busy = c.slot_busy;
    ReconcileDecision decision = h.reconciler.ReconcileOnce(h.ctx, Seen(F, F, F));
    EXPECT_EQ(decision.Held, c.want_held) << c.name;
    EXPECT_THAT(decision.Actions, IsEmpty()) << c.name;
    EXPECT_EQ(h.target.acquisitions, c.want_acquisitions) << c.name;
    // Retiring happens before any hold is looked at, so it is expected once even in held rounds.
    EXPECT_EQ(h.target.retire_calls, 1) << c.name;
  }
}

TEST(ReconcileOnce, ABarrierSeenInTheTableIsHandedToTheManagerUnderTheSlot) {
  struct Case {
    const char* name;
    ObservedState seen;
    bool hold_armed;
    int want_holds;
  };
  // Only a barrier observed as True is handed over. In the last case the maintenance hold stops
  // the round before the slot is requested, so the count stays 0 despite the barrier.
  const Case cases[] = {
      {"a barrier with protection wanted", Seen(F, F, T), false, 1},
      {"no barrier", Seen(F, F, F), false, 0},
      {"an unknown barrier", Seen(F, F, U), false, 0},
      {"a barrier during a maintenance hold belongs to the update", Seen(F, F, T), true, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    h.target.hold_armed = c.hold_armed;
    (void)h.reconciler.ReconcileOnce(h.ctx, c.seen);
    EXPECT_EQ(h.target.barrier_holds, c.want_holds) << c.name;
    // The slot must be free again once the decision is made, or the execution that follows could
    // not take it.
    EXPECT_FALSE(h.target.slot_held) << c.name;
  }
}

TEST(ReconcileExecute, OneExecutableActionPerRoundUnderTheSlot) {
  struct Case {
    const char* name;
    std::string desired;
    ObservedState seen;
    std::optional<guardianapi::ReconcileExecution> want;
    std::vector<std::string> want_ran;
  };
  // In the first case Decide lists stop_core, clear_orphan_barrier and restore_dns. The first is
  // not executable and the third waits, so one action runs. In the second, stop_core is alone in
  // the list, so there is no execution at all rather than a skipped one.
  const Case cases[] = {
      {"off with everything left runs only the barrier clear", "off", Seen(T, T, T),
       guardianapi::ReconcileExecution{"clear_orphan_barrier", "ok", ""}, {"clear_orphan_barrier"}},
      {"a stray Core alone is only reported", "off", Seen(T, F, F), std::nullopt, {}},
      {"off with managed DNS restores it", "off", Seen(F, T, F), guardianapi::ReconcileExecution{"restore_dns", "ok", ""},
       {"restore_dns"}},
      {"on with lost DNS manages it", "on", Seen(T, F, U), guardianapi::ReconcileExecution{"manage_dns", "ok", ""},
       {"manage_dns"}},
      {"on without a Core starts one", "on", Seen(F, U, U), guardianapi::ReconcileExecution{"start_core", "ok", ""},
       {"start_core"}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.target.desired = c.desired;
    ReconcileDecision decision = h.reconciler.ReconcileOnce(h.ctx, c.seen);
    EXPECT_EQ(h.reconciler.ExecuteReconcileAction(h.ctx, decision), c.want) << c.name;
    EXPECT_EQ(h.target.ran, c.want_ran) << c.name;
  }
}

// The decisions are written by hand and passed straight to execution, so the target can disagree
// with them as it would if things changed after the decision. Each block expects the code of the
// check that stops its action.
TEST(ReconcileExecute, SkipsAndFailuresCarryTheirCodes) {
  {
    Harness h;
    h.target.scan = std::vector<Process>{{.PID = 77}};
    testing::CapturedLog log;
    auto executed = h.reconciler.ExecuteReconcileAction(h.ctx, {{"start_core"}, ""});
    EXPECT_EQ(executed, (guardianapi::ReconcileExecution{"start_core", "skipped", "core_process_present"}));
    EXPECT_THAT(log.Text(), HasSubstr("guardian_reconcile_executed action=start_core outcome=skipped "
                                      "code=core_process_present detail=cores=1 first_pid=77"));
    EXPECT_THAT(h.target.ran, IsEmpty());
    // The refusal comes before the attempt is counted, so the budget is untouched.
    EXPECT_EQ(h.target.attempts.load(), 0);
  }
  {
    Harness h;
    // Execution reads the intent once, so this single answer is the one it compares with the "on"
    // that start_core requires.
    h.target.desired_after = {"off"};
    auto executed = h.reconciler.ExecuteReconcileAction(h.ctx, {{"start_core"}, ""});
    EXPECT_EQ(executed, (guardianapi::ReconcileExecution{"start_core", "skipped", "preconditions_changed"}));
  }
  {
    Harness h;
    // The intent is still "on", which restore_dns would also fail on, but the slot is asked for
    // first and its code is the one reported.
    h.target.slot_busy = true;
    auto executed = h.reconciler.ExecuteReconcileAction(h.ctx, {{"restore_dns"}, ""});
    EXPECT_EQ(executed, (guardianapi::ReconcileExecution{"restore_dns", "skipped", "mutation_busy"}));
  }
  {
    Harness h;
    // The intent matches restore_dns here, so the uncertain ownership is the one thing that can
    // stop it.
    h.target.desired = "off";
    h.target.uncertain = true;
    auto executed = h.reconciler.ExecuteReconcileAction(h.ctx, {{"restore_dns"}, ""});
    EXPECT_EQ(executed, (guardianapi::ReconcileExecution{"restore_dns", "skipped", "ownership_uncertain"}));
  }
  {
    Harness h;
    h.target.desired = "off";
    h.target.fail_actions = true;
    testing::CapturedLog log;
    auto executed = h.reconciler.ExecuteReconcileAction(h.ctx, {{"restore_dns"}, ""});
    EXPECT_EQ(executed, (guardianapi::ReconcileExecution{"restore_dns", "failed", "execute_failed"}));
    // The error's message reaches the log as the detail, while the record keeps the general code
    // execute_failed.
    EXPECT_THAT(log.Text(), HasSubstr("code=execute_failed detail=boom"));
  }
  {
    Harness h;
    h.target.scan = std::nullopt;
    auto executed = h.reconciler.ExecuteReconcileAction(h.ctx, {{"start_core"}, ""});
    EXPECT_EQ(executed, (guardianapi::ReconcileExecution{"start_core", "skipped", "core_scan_failed"}));
  }
}

TEST(ReconcileExecute, StartBudgetIsFiveThenOnePerFiveMinutes) {
  Harness h;
  h.target.fail_actions = true;
  const ReconcileDecision start{{"start_core"}, ""};
  // The attempts fall at 0, 10, 20, 30 and 40 s, and the clock stands at 50 s afterwards. Failed
  // starts spend the budget just as successful ones do.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(h.reconciler.ExecuteReconcileAction(h.ctx, start)->Outcome, "failed") << i;
    h.clock.Advance(10s);
  }
  EXPECT_EQ(h.target.attempts.load(), 5);
  h.clock.Advance(300s - 10s - 1ns);  // just short of 300 s after the fifth attempt
  EXPECT_EQ(h.reconciler.ExecuteReconcileAction(h.ctx, start)->Error, "start_core_exhausted");
  h.clock.Advance(1ns);
  // Exactly 300 s after the fifth attempt one more is allowed, since the limit is inclusive. It
  // becomes the new last attempt, so the repeat at the same instant below is refused.
  EXPECT_EQ(h.reconciler.ExecuteReconcileAction(h.ctx, start)->Outcome, "failed");
  EXPECT_EQ(h.target.attempts.load(), 6);
  EXPECT_EQ(h.reconciler.ExecuteReconcileAction(h.ctx, start)->Error, "start_core_exhausted");
  // Seeing the Core up resets the count, so the next start goes ahead although no time has passed
  // since the last one.
  h.reconciler.ReconcileOnce(h.ctx, Seen(T, T, F));
  EXPECT_EQ(h.target.attempts.load(), 0);
  EXPECT_EQ(h.reconciler.ExecuteReconcileAction(h.ctx, start)->Outcome, "failed");
  EXPECT_EQ(h.target.start_deadline, h.clock.Now() + 25s);
}

// Covers the three ways a wait can end: a deadline on either clock, a wake, and the end of its
// context.
TEST(ReconcileWait, EndsAtTheFirstDeadlineOfEitherClock) {
  {  // the machine slept: wall time moved, monotonic time stood still
    Harness h;
    auto [ctx, cancel] = base::WithCancel(h.ctx);
    std::atomic<bool> done = false;
    WaitOutcome outcome;
    base::Thread waiter([&, ctx = ctx] {
      outcome = WaitReconcileIntervalWithClock(ctx, 600s, h.wake,
                                               {[&] { return h.clock.Now() + h.wall_offset; },
                                                [&] { return h.clock.Now().time_since_epoch(); }},
                                               30s);
      done = true;
    });
    // The timer must be armed before the clocks move. Otherwise the wait could take its start from
    // the shifted wall time, and its wall deadline would lie two hours on.
    ASSERT_TRUE(h.clock.WaitForPending(1));
    h.wall_offset = 2h;
    // One poll step lets the waiter look at the clocks again. Monotonic time has covered 30 s of
    // the 600 s, so only the wall deadline can end the wait.
    h.clock.Advance(30s);
    // Bounded real time for the waiter thread to react, so a failure is reported instead of
    // hanging the test.
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done) << "still waiting on the monotonic deadline";
    // Ends the waiter if it is still waiting, so that Join returns in either case.
    cancel();
    waiter.Join();
    EXPECT_EQ(outcome, (WaitOutcome{true, false}));
  }
  {  // the wall clock stepped back: the monotonic deadline still ends the wait on time
    Harness h;
    std::atomic<bool> done = false;
    base::Thread waiter([&] {
      WaitReconcileIntervalWithClock(h.ctx, 60s, h.wake, {[&] { return h.clock.Now() + h.wall_offset; },
                                                          [&] { return h.clock.Now().time_since_epoch(); }}, 30s);
      done = true;
    });
    ASSERT_TRUE(h.clock.WaitForPending(1));
    // The wall deadline is now more than an hour away, which leaves the monotonic one at 60 s to
    // end the wait.
    h.wall_offset = -1h;
    h.clock.Advance(30s);
    // A newly armed timer shows that the waiter has dealt with the first poll and gone back to
    // waiting, so the check below does not read done too early.
    ASSERT_TRUE(h.clock.WaitForPending(1));
    EXPECT_FALSE(done);
    h.clock.Advance(30s);
    waiter.Join();
    EXPECT_TRUE(done);
  }
  {  // a wake pending from before the wait ends it at once, and is used up
    Harness h;
    // Two wakes before a wait count as one. The first wait uses them up, so the second, below, has
    // to end by cancellation with neither ok nor woken set.
    h.wake.Wake();
    h.wake.Wake();
    EXPECT_EQ(WaitReconcileIntervalWithClock(h.ctx, 30s, h.wake, SystemWaitClocks(), 30s), (WaitOutcome{true, true}));
    auto [ctx, cancel] = base::WithCancel(h.ctx);
    base::Thread canceller([&] {
      // Cancels once the timer is armed, so that the cancellation meets a wait in progress. The
      // manual clock is not advanced, so the timer itself cannot end it.
      h.clock.WaitForPending(1);
      cancel();
    });
    EXPECT_EQ(WaitReconcileIntervalWithClock(ctx, 30s, h.wake, SystemWaitClocks(), 30s), (WaitOutcome{false, false}));
  }
}

// Runs the loop on its own thread and steps the clock only while the loop waits: a round has
// ended (recorded, or thrown out of the observation) and its wait timer is armed.
struct LoopRun {
  LoopRun(Harness& harness, Observation observe) : h(harness) {
    auto [ctx, cancel] = base::WithCancel(h.ctx);
    this->cancel = cancel;
    loop = base::Thread([this, ctx, observe] {
      // Counted before the observation runs, so a round whose observation throws is counted as
      // started too. WaitIdle relies on this.
      h.reconciler.Run(ctx, [this, observe](const base::Context& c) {
        ++started;
        return observe(c);
      });
    });
  }
  // Run returns once its context ends, so the cancellation has to come before Join.
  ~LoopRun() {
    cancel();
    loop.Join();
  }
  std::size_t Reports() {
    std::lock_guard lock(h.target.mu);
    return h.target.reports.size();
  }
  // A panicked round is logged after its observation's deadline is let go, just before the wait.
  int Panics() {
    const std::string text = log.Text();
    int count = 0;
    for (std::size_t at = text.find("round_panicked"); at != std::string::npos; at = text.find("round_panicked", at + 1)) {
      ++count;
    }
    return count;
  }
  // The one pending timer must be the wait's: a round that has just begun holds one too, its
  // observation's deadline, before it counts as started.
  void WaitIdle() {
    for (int i = 0; i < 10000; ++i) {
      const auto due = h.clock.NextDue();
      // Each started round must have ended, either as a report or as a logged panic. The last
      // condition tells the timers apart: an observation's deadline is at most 5 s away, while the
      // loop's wait polls every 30 s.
      if (started == Panics() + static_cast<int>(Reports()) && h.clock.Pending() == 1 &&
          due && *due - h.clock.Now() > kReconcileObserveTimeout) {
        return;
      }
      std::this_thread::sleep_for(100us);
    }
    ADD_FAILURE() << "the loop never went back to its wait";
  }
  // Advances in poll steps to the next recorded round; answers the time it took.
  std::chrono::nanoseconds NextRound() {
    const std::size_t before = Reports();
    const auto start = h.clock.Now();
    // A step equals the loop's wall clock poll, so a 600 s interval takes 20 steps. The limit of
    // 100 steps keeps a loop that records nothing from running the test forever.
    for (int i = 0; i < 100 && Reports() == before; ++i) {
      WaitIdle();
      h.clock.Advance(30s);
      // Waits for a round set off by this step to finish, so the loop condition sees its report
      // before time moves again.
      WaitIdle();
    }
    return h.clock.Now() - start;
  }
  Harness& h;
  // Declared ahead of the thread, so it captures from the loop's first line on.
  testing::CapturedLog log;
  std::atomic<int> started = 0;
  base::CancelFunc cancel;
  base::Thread loop;
};

TEST(ReconcileLoop, IdenticalRoundsSpaceOutAndAWakeResetsThePace) {
  Harness h;
  h.target.desired = "on";
  LoopRun run(h, [](const base::Context&) { return Seen(T, T, F); });
  // 30 s appears twice because the first round has no equal before it and gets a count of 0. The
  // second gets 1, which makes the third wait 60 s, and the eighth round ends with a count of 7.
  const std::chrono::seconds want[] = {30s, 30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (auto interval : want) EXPECT_EQ(run.NextRound(), interval);
  {
    std::lock_guard lock(h.target.mu);
    EXPECT_EQ(h.target.reports.back().UnchangedRounds, 7);
  }
  // Only the first round differed from its predecessor, so only it was logged.
  const std::string text = run.log.Text();
  // The first and the last match being the same position means the line occurs no more than once;
  // the check after it proves that it is there.
  EXPECT_EQ(text.find("guardian_reconcile_would"), text.rfind("guardian_reconcile_would"));
  EXPECT_THAT(text, HasSubstr("guardian_reconcile_would actions=none held=none core_scan=0 observed=capture=unknown "
                              "barrier=false dns=true core_socket=true tunnel=unknown "
                              "unobservable=capture_ok,tunnel_healthy,direct_egress"));
  const std::size_t before = run.Reports();
  // The wake has to meet a loop that is waiting. The clock stands still from here until the new
  // report arrives, so the wake alone can have caused that round.
  run.WaitIdle();
  h.wake.Wake();
  for (int i = 0; i < 5000 && run.Reports() == before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(run.Reports(), before + 1) << "a wake runs the round at once";
  // The woken round counts as the first unchanged one again: 60 s, not 600 s, to the next.
  EXPECT_EQ(run.NextRound(), 60s);
}

TEST(ReconcileLoop, APanickingRoundIsRetriedAfterADoubledInterval) {
  Harness h;
  std::atomic<int> observations = 0;
  LoopRun run(h, [&](const base::Context&) -> ObservedState {
    // The first two observations throw and the third returns, so a single recorded report follows
    // three rounds.
    if (++observations <= 2) throw std::out_of_range("index 9");
    return Seen(T, T, F);
  });
  // Panicked rounds leave no report, so NextRound runs through all three waits: the plain 30 s,
  // then 60 s after one panic and 120 s after two, 210 s in all.
  EXPECT_EQ(run.NextRound(), 30s + 60s + 120s);
  EXPECT_EQ(observations, 3);
  EXPECT_THAT(run.log.Text(), HasSubstr("guardian_reconcile_round_panicked consecutive=1 recovered=index 9\n"));
  EXPECT_THAT(run.log.Text(), HasSubstr("guardian_reconcile_round_panicked consecutive=2 recovered=index 9\n"));
}

}  // namespace
}  // namespace trelm::guardian::reconcile
