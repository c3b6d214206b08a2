/*
 * Drives periodic jobs with a clock moved by hand, so that due times are exact and no test waits
 * for a real period. Advancing the clock only makes a run due; a pool thread then makes it in real
 * time. The tests therefore wait for a run count before they check results or move on, as two
 * ticks during one run would merge. Runs on the timer need no such wait, because they end inside
 * the clock's own call. Idle and spill times are real time and are set per test.
 */
#include "supervisor/lifecycle/periodic.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;

// Runs counted as they end; a test waits for a count in real time, generously.
class runCount {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool reaches(int n) {
    std::unique_lock lock(mu_);
    // Returns at once if the count is already there, and false after 30 s, so a missing run fails
    // the test rather than hanging it.
    return cv_.wait_for(lock, 30s, [&] { return count_ >= n; });
  }
  int now() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A run that holds until released, counting its starts.
struct heldRun {
  runCount started;
  std::promise<void> release;
  // Shared, so that each run can wait on it; once released it stays ready and later runs pass
  // straight through.
  std::shared_future<void> released = release.get_future().share();
  std::function<void(const base::Context&)> fn() {
    return [this](const base::Context&) {
      started.add();
      released.wait();
    };
  }
};

const auto kNoCrash = [](const std::exception_ptr&) { FAIL() << "the job crashed"; };

TEST(PeriodicJobs, RunsAtItsPeriodUntilItsContextEnds) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  periodicJobs jobs;
  runCount runs;
  jobs.every(ctx, 30s, [&](const base::Context&) { runs.add(); }, kNoCrash);

  clock.Advance(29s);
  EXPECT_EQ(runs.now(), 0);
  // One timer is left for the run at 30 s; the clock stands at 29 s.
  ASSERT_EQ(clock.NextDue(), clock.Now() + 1s);
  for (int n = 1; n <= 3; ++n) {
    clock.Advance(1s);
    ASSERT_TRUE(runs.reaches(n));
    // The next timer is armed inside the advance, before the run is made, so it is exactly one
    // period away.
    ASSERT_EQ(clock.NextDue(), clock.Now() + 30s) << "run " << n;
    clock.Advance(29s);
  }
  // The clock is at 119 s here, one second before a fourth run would be due.
  cancel();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(5min);
  EXPECT_EQ(runs.now(), 3);
}

TEST(PeriodicJobs, JobsDueTogetherShareOneThread) {
  base::ManualClock clock;
  const auto ctx = base::Context::Background(clock);
  // A spill time of ten minutes keeps a second thread from starting while the three runs queue for
  // the first.
  periodicJobs jobs(periodicJobs::kIdleEnd, std::chrono::minutes(10));
  runCount runs;
  for (int i = 0; i < 3; ++i) {
    jobs.every(ctx, 30s, [&](const base::Context&) { runs.add(); }, kNoCrash);
  }
  clock.Advance(30s);
  ASSERT_TRUE(runs.reaches(3));
  EXPECT_EQ(jobs.threads(), 1u);
}

// A job started moments after another of its period runs first with it, so both share every
// wake-up from then on; one started later than that, or of another period, keeps its own.
TEST(PeriodicJobs, JobsOfOnePeriodStartedMomentsApartRunTogether) {
  base::ManualClock clock;
  const auto ctx = base::Context::Background(clock);
  periodicJobs jobs;
  runCount first, joined, late, other;
  jobs.every(ctx, 30s, [&](const base::Context&) { first.add(); }, kNoCrash);
  clock.Advance(400ms);
  jobs.everyOnTimer(ctx, 30s, [&](const base::Context&) { joined.add(); }, kNoCrash);
  clock.Advance(1600ms);
  // At 2 s this job's own first run would be at 32 s, two seconds after the first job's 30 s and
  // so too far to join.
  jobs.every(ctx, 30s, [&](const base::Context&) { late.add(); }, kNoCrash);
  jobs.every(ctx, 31s, [&](const base::Context&) { other.add(); }, kNoCrash);

  clock.Advance(28s);
  ASSERT_TRUE(first.reaches(1));
  // Read without waiting: this job runs on the timer, so its run ended inside the advance.
  EXPECT_EQ(joined.now(), 1) << "not with the job it followed";
  EXPECT_EQ(late.now(), 0);
  // To 60 s: the late job ran at 32 s and the other at 33 s.
  clock.Advance(30s);
  ASSERT_TRUE(first.reaches(2));
  EXPECT_EQ(joined.now(), 2) << "its period is its own again after the first run";
  ASSERT_TRUE(late.reaches(1));
  ASSERT_TRUE(other.reaches(1));
  // The late job is due at 62 s, the other at 64 s and the joined pair at 90 s.
  EXPECT_EQ(clock.NextDue(), clock.Now() + 2s) << "the late job kept its own start";
}

// Another thread starts for a run that waited the spill grace behind a busy one.
TEST(PeriodicJobs, SlowJobHoldsUpNoOtherAndRunsOnceMoreAfterwards) {
  base::ManualClock clock;
  const auto ctx = base::Context::Background(clock);
  // With a spill time of 20 ms the quick job soon gets a second thread while the slow run holds
  // the first.
  periodicJobs jobs(periodicJobs::kIdleEnd, 20ms);
  heldRun slow;
  runCount quick;
  const periodicJob slowJob = jobs.every(ctx, 10s, slow.fn(), kNoCrash);
  jobs.every(ctx, 10s, [&](const base::Context&) { quick.add(); }, kNoCrash);

  clock.Advance(10s);
  ASSERT_TRUE(slow.started.reaches(1));
  // Three more periods pass while the slow run holds its thread.
  for (int n = 2; n <= 4; ++n) {
    clock.Advance(10s);
    // Waiting here each time keeps the quick job's ticks from merging into one run.
    ASSERT_TRUE(quick.reaches(n));
  }
  EXPECT_EQ(slow.started.now(), 1);
  slow.release.set_value();
  // The periods missed meanwhile make one run, not three.
  ASSERT_TRUE(slow.started.reaches(2));
  // Stop waits for the second run, so the count read next is final.
  slowJob.stop();
  EXPECT_EQ(slow.started.now(), 2);
}

TEST(PeriodicJobs, StopWaitsForTheRunningRunAndNoneStartsAfter) {
  base::ManualClock clock;
  const auto ctx = base::Context::Background(clock);
  periodicJobs jobs;
  heldRun held;
  const periodicJob job = jobs.every(ctx, 10s, held.fn(), kNoCrash);
  clock.Advance(10s);
  ASSERT_TRUE(held.started.reaches(1));
  clock.Advance(10s);  // due again while running

  auto stopping = std::async(std::launch::async, [&] { job.stop(); });
  // Still waiting after 200 ms shows that stop blocks on the held run.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  // Even if stop has already marked the job, the run in progress keeps it from having ended.
  EXPECT_FALSE(job.ended());
  held.release.set_value();
  stopping.get();
  EXPECT_TRUE(job.ended());
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(1min);
  // The run that came due at 20 s was dropped by stop, so the count stays at one.
  EXPECT_EQ(held.started.now(), 1);
}

TEST(PeriodicJobs, CrashEndsOnlyTheJobThatThrew) {
  base::ManualClock clock;
  const auto ctx = base::Context::Background(clock);
  periodicJobs jobs;
  std::promise<std::string> crash;
  const periodicJob thrower = jobs.every(
      ctx, 10s, [](const base::Context&) { throw std::runtime_error("index out of range"); },
      [&](const std::exception_ptr& e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::runtime_error& error) {
          crash.set_value(error.what());
        }
      });
  runCount other;
  jobs.every(ctx, 10s, [&](const base::Context&) { other.add(); }, kNoCrash);

  clock.Advance(10s);
  EXPECT_EQ(crash.get_future().get(), "index out of range");
  ASSERT_TRUE(other.reaches(1));
  // The job ends only after its crash callback has returned, which may be a moment after the
  // promise was set, so the test polls.
  for (int i = 0; i < 100 && !thrower.ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(thrower.ended());
  clock.Advance(10s);
  EXPECT_TRUE(other.reaches(2));
}

TEST(PeriodicJobs, ThreadsEndWhenIdleAndAStartedContextEndedRunsNothing) {
  base::ManualClock clock;
  // Threads end after 50 ms of real idleness, so the test can watch the pool empty itself.
  periodicJobs jobs(50ms);
  runCount runs;
  jobs.every(base::Context::Background(clock), 10s, [&](const base::Context&) { runs.add(); },
             kNoCrash);
  clock.Advance(10s);
  ASSERT_TRUE(runs.reaches(1));
  for (int i = 0; i < 3000 && jobs.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(jobs.threads(), 0u);
  // With no thread left, this run has to start a new one.
  clock.Advance(10s);
  EXPECT_TRUE(runs.reaches(2));

  auto [ended, cancel] = base::WithCancel(base::Context::Background(clock));
  cancel();
  // The first job still has its timer armed, so the count is compared with this value and not with
  // zero.
  const std::size_t pending = clock.Pending();
  // The ended context stops the job inside this call, before a timer is armed.
  const periodicJob job = jobs.every(ended, 10s, [](const base::Context&) {}, kNoCrash);
  EXPECT_TRUE(job.ended());
  EXPECT_EQ(clock.Pending(), pending);
}

TEST(PeriodicJobs, AfterEachWaitsTheDelayItsLastRunChose) {
  base::ManualClock clock;
  periodicJobs jobs;
  runCount runs;
  const std::vector<std::chrono::seconds> delays = {20s, 40s, 80s};
  const periodicJob job = jobs.afterEach(
      base::Context::Background(clock), 10s,
      [&](const base::Context&) {
        // Read before the run is counted, so the first run picks 20 s. The table covers three
        // runs, and the job is stopped before a fourth.
        const auto next = delays[static_cast<std::size_t>(runs.now())];
        runs.add();
        return next;
      },
      kNoCrash);
  auto due = clock.Now() + 10s;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(clock.NextDue(), due) << "before run " << n;
    clock.Set(due);
    ASSERT_TRUE(runs.reaches(n));
    // The next timer is armed after the run has returned, so reaching the count does not yet mean
    // that it exists. Counted from the start, the runs come at 10 s, 30 s and 70 s, and the last
    // timer is set for 150 s.
    ASSERT_TRUE(clock.WaitForPending(1));
    due += delays[static_cast<std::size_t>(n - 1)];
  }
  job.stop();
  EXPECT_EQ(clock.Pending(), 0u);
}

// True once the clock holds no timer, within a few seconds.
bool noTimerSoon(const base::ManualClock& clock) {
  // A run is counted before it returns, and its timer is stopped only after that, so one look
  // could come too early.
  for (int i = 0; i < 1000 && clock.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  return clock.Pending() == 0;
}

TEST(PeriodicJobs, WhileBusyRestsWithoutATimerUntilWoken) {
  base::ManualClock clock;
  periodicJobs jobs;
  runCount runs;
  std::atomic<bool> busy = true;
  const periodicJob job = jobs.everyWhileBusy(
      base::Context::Background(clock), 2s,
      [&](const base::Context&) {
        // Taken before the run is counted, so the test can change the flag as soon as it sees the
        // count without altering this answer.
        const bool answer = busy;
        runs.add();
        return answer;
      },
      kNoCrash);
  EXPECT_EQ(clock.Pending(), 0u) << "it starts at rest";
  for (int round = 0; round < 2; ++round) {
    const int before = runs.now();
    busy = true;
    job.wake();
    // The second wake finds the job no longer at rest and must not move or double the timer.
    job.wake();
    ASSERT_EQ(clock.NextDue(), clock.Now() + 2s);
    clock.Advance(2s);
    ASSERT_TRUE(runs.reaches(before + 1));
    busy = false;
    // This run answers false, so the job rests and its timer goes away.
    clock.Advance(2s);
    ASSERT_TRUE(runs.reaches(before + 2));
    ASSERT_TRUE(noTimerSoon(clock)) << "round " << round;
    clock.Advance(1min);
    EXPECT_EQ(runs.now(), before + 2);
  }
  job.stop();
  job.wake();
  EXPECT_EQ(clock.Pending(), 0u) << "a stopped job stays stopped";
}

// The wake of a change armed while a run finds nothing armed must not be lost.
TEST(PeriodicJobs, AWakeDuringARunKeepsTheJobFromResting) {
  base::ManualClock clock;
  periodicJobs jobs;
  runCount started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const periodicJob job = jobs.everyWhileBusy(
      base::Context::Background(clock), 2s,
      [&](const base::Context&) {
        started.add();
        released.wait();
        return false;
      },
      kNoCrash);
  job.wake();
  clock.Advance(2s);
  ASSERT_TRUE(started.reaches(1));
  // Arrives while the run is held and about to answer false.
  job.wake();
  release.set_value();
  clock.Advance(2s);
  ASSERT_TRUE(started.reaches(2)) << "the job rested in spite of the wake";
  // The second run was not woken, so its false answer does rest the job.
  ASSERT_TRUE(noTimerSoon(clock));
}

TEST(PeriodicJobs, OnTimerRunsInsideTheClocksCallbackWithoutAThread) {
  base::ManualClock clock;
  periodicJobs jobs;
  std::vector<std::thread::id> ran_on;
  const periodicJob job = jobs.everyOnTimer(
      base::Context::Background(clock), 1s,
      [&](const base::Context&) { ran_on.push_back(std::this_thread::get_id()); }, kNoCrash);
  // Each tick arms the next, so one advance of 3 s makes three runs, on the test's own thread; the
  // vector therefore needs no lock.
  clock.Advance(3s);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  EXPECT_EQ(jobs.threads(), 0u);
  job.stop();
  clock.Advance(3s);
  EXPECT_EQ(ran_on.size(), 3u);
}

}  // namespace
}  // namespace trelm::supervisor::detail
