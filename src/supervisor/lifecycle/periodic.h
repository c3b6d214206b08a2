// Periodic jobs without a thread each: every job's next run is a timer on its context's
// clock, and a due run goes to a few shared threads that start with work and end when idle
// (an elastic pool that starts a second thread only for a run that waited a second). A job is
// never run twice at once; a run that comes due while the last one is still busy waits for it
// and runs once right after (as a ticker's unread tick does), so a job keeps its period from
// its own timer, and a slow job holds up another by a second at most. A job may instead wait, after each run, a delay that the run chooses (a back-off), or
// rest without a timer while it has nothing to watch, until it is woken.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace trelm::base {
class ElasticPool;
}  // namespace trelm::base

namespace trelm::supervisor::detail {

struct periodicState;

// What a run asks of its job next.
struct periodicNext {
  // The delay to the next run, for a job that waits from the end of each run; none: the job
  // keeps its fixed period.
  std::optional<std::chrono::nanoseconds> after;
  // No run and no timer until the job is woken: nothing is left to watch.
  bool rest = false;
};

using periodicRun = std::function<periodicNext(const base::Context&)>;

// Stops one job: no run starts after stop returns, and a run in progress has returned.
// Copies stop the same job; stopping again does nothing. Never call it from the job's run.
class periodicJob {
 public:
  periodicJob() = default;
  explicit periodicJob(std::shared_ptr<periodicState> state) : state_(std::move(state)) {}
  void stop() const;
  // A job at rest runs again one period from now, and at its period from then on until a run
  // rests it again; a wake while a run is in progress keeps that run from resting the job.
  // Does nothing to a job that is not at rest or has been stopped.
  void wake() const;
  // True once the job runs no more and no run of it is in progress.
  bool ended() const;
  // wake as a function that does not keep the job: for what the job's own run holds.
  std::function<void()> waker() const;

 private:
  friend class periodicJobs;
  std::shared_ptr<periodicState> state_;
};

class periodicJobs {
 public:
  // At most this many jobs, so the threads they may need at once stay bounded too.
  static constexpr std::size_t kMaxJobs = 16;
  // A job of a fixed period whose first run would come at most this long (and at most a
  // tenth of its period) after the next run of another job of that period on the same clock
  // runs first with that one, and so together with it from then on: jobs of one period that
  // start moments apart share one wake-up instead of each taking its own.
  static constexpr std::chrono::seconds kJoinWithin{1};
  // A thread without a run to make ends after this long.
  static constexpr std::chrono::seconds kIdleEnd{30};
  // A due run waits this long for a busy thread before another thread starts for it.
  static constexpr std::chrono::seconds kSpillAfter{1};

  explicit periodicJobs(std::chrono::milliseconds idle_end = kIdleEnd,
                        std::chrono::milliseconds spill_after = kSpillAfter);
  // Stops every job, then waits for the threads.
  ~periodicJobs();
  periodicJobs(const periodicJobs&) = delete;
  periodicJobs& operator=(const periodicJobs&) = delete;

  // Runs `run` every `period` (above zero) on ctx's clock, first one period from now (or up
  // to kJoinWithin sooner, with another job of that period), until
  // ctx ends, the job is stopped or `run` throws: `crashed` is then told what it threw and
  // the job runs no more. Without `crashed`, a crash ends the process, as an exception that
  // leaves a thread of its own does. More than kMaxJobs jobs at once is a programming error
  // (std::length_error).
  periodicJob every(const base::Context& ctx, std::chrono::nanoseconds period,
                    std::function<void(const base::Context&)> run,
                    std::function<void(const std::exception_ptr&)> crashed);
  // As every, with a first run at once.
  periodicJob nowAndEvery(const base::Context& ctx, std::chrono::nanoseconds period,
                          std::function<void(const base::Context&)> run,
                          std::function<void(const std::exception_ptr&)> crashed);
  // As every, for a run that is short and never blocks (a look at counters): it runs on the
  // clock's timer thread, as the clock's own callbacks do, so a tick costs no hand-off.
  periodicJob everyOnTimer(const base::Context& ctx, std::chrono::nanoseconds period,
                           std::function<void(const base::Context&)> run,
                           std::function<void(const std::exception_ptr&)> crashed);
  // As every, while `run` returns true: once it returns false (nothing left to watch) the
  // job rests, without a timer, until periodicJob::wake. It starts at rest.
  periodicJob everyWhileBusy(const base::Context& ctx, std::chrono::nanoseconds period,
                             std::function<bool(const base::Context&)> run,
                             std::function<void(const std::exception_ptr&)> crashed);
  // As everyWhileBusy, for a short run that never blocks, on the clock's timer thread as
  // everyOnTimer's.
  periodicJob everyOnTimerWhileBusy(const base::Context& ctx, std::chrono::nanoseconds period,
                                    std::function<bool(const base::Context&)> run,
                                    std::function<void(const std::exception_ptr&)> crashed);
  // Runs `run` `first` from now, then again each time the delay it returned (above zero,
  // as `first` is) after its run ended, until as for every.
  periodicJob afterEach(const base::Context& ctx, std::chrono::nanoseconds first,
                        std::function<std::chrono::nanoseconds(const base::Context&)> run,
                        std::function<void(const std::exception_ptr&)> crashed);
  // Threads alive now, running a job or idle.
  std::size_t threads() const;

 private:
  periodicJob start(const base::Context& ctx, std::optional<std::chrono::nanoseconds> period,
                    periodicRun run, std::function<void(const std::exception_ptr&)> crashed,
                    base::ElasticPool* pool,
                    std::optional<std::chrono::nanoseconds> first);  // zero: at once; none: at rest
  // Under mu_: the first run of a new job of a fixed period, joined with the next run of a
  // job of that period that comes a little sooner.
  std::chrono::nanoseconds joinedFirstLocked(const base::Clock& clock,
                                             std::chrono::nanoseconds period) const;

  std::unique_ptr<base::ElasticPool> pool_;
  std::mutex mu_;  // guards jobs_
  std::vector<periodicJob> jobs_;
};

}  // namespace trelm::supervisor::detail
