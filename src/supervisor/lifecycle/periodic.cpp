/*
 * Turns timers into runs of a job, with one shared state per job behind its handles. A job start
 * lists the state, ties it to the context's end and arms the first timer; from there control goes
 * from the timer to fire, dueLocked and work, which calls the run on a pool thread or right inside
 * the timer callback. What the run returns decides whether the job keeps its period, arms a chosen
 * delay or rests. The job's mu guards these steps but is released while the run itself executes.
 * Where both locks are held, mu_ of periodicJobs is taken before a job's mu.
 */
#include "supervisor/lifecycle/periodic.h"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>

#include "base/elastic_pool.h"

namespace trelm::supervisor::detail {
namespace {

periodicRun fixedPeriod(std::function<void(const base::Context&)> run) {
  return [run = std::move(run)](const base::Context& ctx) -> periodicNext {
    run(ctx);
    return {};
  };
}

// The answer is inverted: true (still busy) leaves the period's timer going, false asks for rest.
periodicRun whileBusy(std::function<bool(const base::Context&)> run) {
  return [run = std::move(run)](const base::Context& ctx) -> periodicNext {
    return {.rest = !run(ctx)};
  };
}

}  // namespace

// Handles, the job list and a posted run own the state; its timer and the context's callback hold
// it only weakly.
struct periodicState : std::enable_shared_from_this<periodicState> {
  base::Context ctx;
  std::optional<std::chrono::nanoseconds> period;  // none: the run names the next delay
  periodicRun run;
  std::function<void(const std::exception_ptr&)> crashed;
  base::ElasticPool* pool;  // none: runs on the timer thread

  std::mutex mu;  // guards everything below
  std::condition_variable idle;
  base::Timer timer;
  base::DoneRegistration on_done;
  bool running = false;  // a run is queued or in progress
  bool due = false;      // another run came due while one was running
  bool stopped = false;
  bool resting = false;  // no timer armed until woken
  bool woken = false;    // woken since the running run began
  base::Clock::SteadyTime next_run{};  // of the timer last armed

  // Called with mu held: when the next run of this job of `every` on `clock` comes by its
  // timer, if it does.
  std::optional<base::Clock::SteadyTime> nextRunLocked(const base::Clock& clock,
                                                       std::chrono::nanoseconds every) const {
    // A job without a fixed period never matches, as an empty period differs from any value.
    // Clocks are compared by address, because times of two clocks cannot be compared.
    if (stopped || resting || period != every || &ctx.clock() != &clock) return std::nullopt;
    return next_run;
  }

  periodicState(const base::Context& c, std::optional<std::chrono::nanoseconds> p, periodicRun r,
                std::function<void(const std::exception_ptr&)> k, base::ElasticPool* w)
      : ctx(c), period(p), run(std::move(r)), crashed(std::move(k)), pool(w) {}

  // Called with mu held; `delay` is above zero, so the timer never fires inside this call.
  void armLocked(std::chrono::nanoseconds delay) {
    next_run = ctx.clock().SteadyNow() + delay;
    // The state owns this timer, so a strong pointer in the callback would be a cycle.
    std::weak_ptr<periodicState> weak = weak_from_this();
    timer = ctx.clock().AfterFunc(delay, [weak] {
      if (auto self = weak.lock()) self->fire();
    });
  }

  // Called with mu held.
  void stopLocked() {
    // A callback that is already waiting for mu can still enter fire, which then sees this flag
    // and does nothing.
    stopped = true;
    timer.Stop();
  }

  void fire() {
    std::unique_lock lock(mu);
    if (!stopped && !resting) dueLocked(lock);
  }

  // Called with mu held.
  void wakeLocked() {
    if (stopped) return;
    if (!resting) {
      // Only noted here; work reads it when the run returns. Between runs the note has no effect,
      // since the next run clears it and looks for itself.
      woken = true;
      return;
    }
    resting = false;
    // Only the while-busy jobs come to rest, and they are started with a period, so there is one
    // to read.
    armLocked(*period);
  }

  // Called with mu held.
  void restLocked() {
    resting = true;
    // A tick that came due during the resting run is dropped; kept, it would add a second run
    // right after the first one that follows a wake.
    due = false;
    timer.Stop();
  }

  // A run is due now: it starts unless one is running, which then makes one more.
  void dueLocked(std::unique_lock<std::mutex>& lock) {
    // Armed before the run starts, so the period counts from tick to tick. With a period of 10 s
    // and a run from 10 s to 35 s, the ticks at 20 s and 30 s leave one extra run at 35 s, and the
    // next tick is still at 40 s.
    if (period) armLocked(*period);
    if (running) {
      due = true;
      return;
    }
    running = true;
    if (pool == nullptr) {
      work(lock);
      return;
    }
    // The pool has a thread and a waiting place for every job, so it refuses only when it is
    // going away, and every job is stopped before that.
    if (!pool->Post([self = shared_from_this()] {
          // The posted run owns the state, so the job may lose its handles while it is queued.
          std::unique_lock held(self->mu);
          self->work(held);
        })) {
      // Left true, this would make stop wait forever. It was set under the same hold of mu, so
      // nobody can be waiting on it yet.
      running = false;
    }
  }

  // Runs until no run is due, with `lock` on mu held between runs.
  void work(std::unique_lock<std::mutex>& lock) {
    // A job stopped while its run was still queued skips the loop and goes straight to the
    // notification that stop waits for.
    while (!stopped) {
      // Cleared before mu is released, so a wake from here on counts for this run.
      woken = false;
      lock.unlock();
      std::exception_ptr crash;
      periodicNext next;
      try {
        next = run(ctx);
      } catch (...) {
        crash = std::current_exception();
      }
      lock.lock();
      if (crash) {
        // The job is stopped before the crash is reported, and running stays true until crashed
        // returns. So stop and ended cover the report too, and crashed must not stop its own job:
        // it would wait for itself.
        stopLocked();
        lock.unlock();
        if (!crashed) std::rethrow_exception(crash);
        crashed(crash);
        lock.lock();
        break;
      }
      // When a wake forbids the rest, the timer armed by dueLocked is still going and brings the
      // next run.
      if (next.rest && !woken && !stopped) {
        restLocked();
        break;
      }
      // Used by afterEach jobs, for which dueLocked arms nothing, so the delay counts from the end
      // of the run.
      if (next.after && !stopped) armLocked(*next.after);
      if (!due) break;
      due = false;
    }
    running = false;
    idle.notify_all();
  }
};

void periodicJob::stop() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->stopLocked();
  // A queued run counts as running, so this also waits until a pool thread has picked it up and
  // dropped it.
  state_->idle.wait(lock, [this] { return !state_->running; });
}

void periodicJob::wake() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->wakeLocked();
}

std::function<void()> periodicJob::waker() const {
  return [weak = std::weak_ptr<periodicState>(state_)] {
    if (const auto state = weak.lock()) periodicJob(state).wake();
  };
}

bool periodicJob::ended() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->stopped && !state_->running;
}

// The running flag allows a job one posted run at a time, so kMaxJobs waiting places are enough.
periodicJobs::periodicJobs(std::chrono::milliseconds idle_end,
                           std::chrono::milliseconds spill_after)
    : pool_(std::make_unique<base::ElasticPool>(base::ElasticPoolOptions{
          .name = "periodic",
          .max_threads = kMaxJobs,
          .idle_end = idle_end,
          .max_waiting = kMaxJobs,
          .spill_after = spill_after})) {}

periodicJobs::~periodicJobs() {
  std::vector<periodicJob> jobs;
  {
    std::lock_guard lock(mu_);
    // Moved out so that stop, which may wait for a run, is called without mu_; a run that starts
    // another job needs that lock.
    jobs = std::move(jobs_);
  }
  for (const periodicJob& job : jobs) job.stop();
  // The pool goes last: its threads must finish the queued runs that stop waits for.
  pool_.reset();
}

periodicJob periodicJobs::every(const base::Context& ctx, std::chrono::nanoseconds period,
                                std::function<void(const base::Context&)> run,
                                std::function<void(const std::exception_ptr&)> crashed) {
  return start(ctx, period, fixedPeriod(std::move(run)), std::move(crashed), pool_.get(), period);
}

periodicJob periodicJobs::nowAndEvery(const base::Context& ctx, std::chrono::nanoseconds period,
                                      std::function<void(const base::Context&)> run,
                                      std::function<void(const std::exception_ptr&)> crashed) {
  return start(ctx, period, fixedPeriod(std::move(run)), std::move(crashed), pool_.get(),
               std::chrono::nanoseconds::zero());
}

periodicJob periodicJobs::everyOnTimer(const base::Context& ctx, std::chrono::nanoseconds period,
                                       std::function<void(const base::Context&)> run,
                                       std::function<void(const std::exception_ptr&)> crashed) {
  return start(ctx, period, fixedPeriod(std::move(run)), std::move(crashed), nullptr, period);
}

periodicJob periodicJobs::everyWhileBusy(const base::Context& ctx, std::chrono::nanoseconds period,
                                         std::function<bool(const base::Context&)> run,
                                         std::function<void(const std::exception_ptr&)> crashed) {
  return start(ctx, period, whileBusy(std::move(run)), std::move(crashed), pool_.get(),
               std::nullopt);
}

periodicJob periodicJobs::everyOnTimerWhileBusy(
    const base::Context& ctx, std::chrono::nanoseconds period,
    std::function<bool(const base::Context&)> run,
    std::function<void(const std::exception_ptr&)> crashed) {
  return start(ctx, period, whileBusy(std::move(run)), std::move(crashed), nullptr, std::nullopt);
}

periodicJob periodicJobs::afterEach(
    const base::Context& ctx, std::chrono::nanoseconds first,
    std::function<std::chrono::nanoseconds(const base::Context&)> run,
    std::function<void(const std::exception_ptr&)> crashed) {
  // Without a period the job is never joined with another and gets its timers only from the delays
  // that the run returns.
  return start(
      ctx, std::nullopt,
      [run = std::move(run)](const base::Context& c) -> periodicNext {
        return {.after = run(c)};
      },
      std::move(crashed), pool_.get(), first);
}

periodicJob periodicJobs::start(const base::Context& ctx,
                                std::optional<std::chrono::nanoseconds> period, periodicRun run,
                                std::function<void(const std::exception_ptr&)> crashed,
                                base::ElasticPool* pool,
                                std::optional<std::chrono::nanoseconds> first) {
  auto state =
      std::make_shared<periodicState>(ctx, period, std::move(run), std::move(crashed), pool);
  {
    std::lock_guard lock(mu_);
    // Ended jobs leave before the count, so the limit is on jobs still going, not on jobs ever
    // started.
    std::erase_if(jobs_, [](const periodicJob& job) { return job.ended(); });
    if (jobs_.size() >= kMaxJobs) throw std::length_error("too many periodic jobs");
    // Only a first run one full period away may be joined; a run at once or a start at rest keeps
    // its own.
    if (period && first == period) first = joinedFirstLocked(ctx.clock(), *period);
    jobs_.emplace_back(state);
  }
  // Outside the lock: a context that has already ended runs the callback right here.
  state->on_done = ctx.OnDone([weak = std::weak_ptr<periodicState>(state)] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu);
      self->stopLocked();
    }
  });
  std::unique_lock lock(state->mu);
  // The context ended before a timer was armed: the caller gets the handle of an ended job.
  if (state->stopped) return periodicJob(state);
  if (!first) {
    state->resting = true;
  } else if (*first > std::chrono::nanoseconds::zero()) {
    state->armLocked(*first);
  } else {
    state->dueLocked(lock);
  }
  return periodicJob(state);
}

std::chrono::nanoseconds periodicJobs::joinedFirstLocked(const base::Clock& clock,
                                                         std::chrono::nanoseconds period) const {
  const auto own = clock.SteadyNow() + period;
  // A period of 30 s allows 1 s, one of 5 s only 500 ms.
  const auto within = std::min<std::chrono::nanoseconds>(kJoinWithin, period / 10);
  for (const periodicJob& job : jobs_) {
    std::lock_guard lock(job.state_->mu);
    const auto next = job.state_->nextRunLocked(clock, period);
    // With a 30 s job due at 30 s, one started at 0.4 s would be due at 30.4 s and gets 29.6 s as
    // its first delay; one started at 2 s is 2 s behind and keeps 30 s. A next run later than the
    // job's own is not joined, so a first run never comes later than one period.
    if (next && *next <= own && own - *next <= within) return period - (own - *next);
  }
  return period;
}

std::size_t periodicJobs::threads() const { return pool_->Threads(); }

}  // namespace trelm::supervisor::detail
