/*
 * Runs callbacks at their due times, on a real clock or one moved by hand, and builds repeating
 * ticks on top. Both clocks keep a queue under one mutex: AfterFunc adds an entry, then the timer
 * thread or Advance pops it and calls its callback with the mutex released, so a callback may arm
 * or stop timers. Stop and pop settle an entry under that same mutex, so just one of them wins. A
 * ticker re-arms a one-shot timer from its own callback, and may hold its lock while taking the
 * clock's, not the reverse.
 */
#include "base/clock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/thread.h"

namespace trelm::base {

bool Timer::Stop() { return control_ && control_->Stop(); }

namespace {

// Timers of one clock, ordered by due time and then creation.
template <typename TimePointT>
class TimerQueue {
 public:
  struct Entry {
    std::function<void()> fn;
    bool settled = false;  // fired or stopped
  };
  using Key = std::pair<TimePointT, std::uint64_t>;

  Key Add(TimePointT due, std::shared_ptr<Entry> entry) {
    // The rising number keeps keys unique: with the due time alone, emplace would drop a second
    // timer due at the same instant.
    Key key{due, next_seq_++};
    entries_.emplace(key, std::move(entry));
    return key;
  }
  bool Remove(const Key& key) { return entries_.erase(key) > 0; }
  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }
  const Key& FirstKey() const { return entries_.begin()->first; }
  // The queue must not be empty. Settling the entry here, under the clock's lock, makes a later
  // Stop return false even while the callback is still running.
  std::shared_ptr<Entry> PopFirst() {
    auto entry = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
    entry->settled = true;
    return entry;
  }

 private:
  std::map<Key, std::shared_ptr<Entry>> entries_;
  std::uint64_t next_seq_ = 0;
};

// Stops one queued entry under its clock's lock.
template <typename Queue>
class QueuedTimer final : public detail::TimerControl {
 public:
  using Entry = typename Queue::Entry;
  QueuedTimer(std::shared_ptr<void> owner, std::mutex& mu, Queue& queue, typename Queue::Key key,
              std::shared_ptr<Entry> entry)
      : owner_(std::move(owner)), mu_(mu), queue_(queue), key_(key), entry_(std::move(entry)) {}

  bool Stop() override {
    std::lock_guard lock(mu_);
    if (entry_->settled) return false;
    entry_->settled = true;
    entry_->fn = nullptr;
    queue_.Remove(key_);
    return true;
  }

 private:
  std::shared_ptr<void> owner_;  // keeps mu_ and queue_ alive
  std::mutex& mu_;
  Queue& queue_;
  typename Queue::Key key_;
  std::shared_ptr<Entry> entry_;
};

// The real clock: one timer thread, scheduled on the monotonic clock so that a change of
// the system time neither fires nor delays timers.
class SystemClock final : public Clock {
 public:
  using Queue = TimerQueue<std::chrono::steady_clock::time_point>;

  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

  Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    auto entry = std::make_shared<Queue::Entry>();
    entry->fn = std::move(fn);
    auto due = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(shared_->mu);
    auto key = shared_->queue.Add(due, entry);
    if (!thread_started_) {
      thread_started_ = true;
      // The clock lives for the whole process; its thread is never joined.
      std::thread([shared = shared_] {
        NameThisThread("clock-timers");
        Loop(*shared);
      }).detach();
    }
    // A new first entry is due before the time the thread sleeps until, so the thread must look
    // again. With a timer due in 5 s, adding one for 8 s needs no wake.
    if (shared_->queue.FirstKey() == key) shared_->cv.notify_one();
    return Timer(std::make_shared<QueuedTimer<Queue>>(shared_, shared_->mu, shared_->queue, key,
                                                      std::move(entry)));
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Queue queue;
  };

  // Looks at the queue afresh after each wait, because a wake may be spurious, or the first entry
  // may have been stopped or overtaken by an earlier one.
  static void Loop(Shared& shared) {
    std::unique_lock lock(shared.mu);
    while (true) {
      if (shared.queue.Empty()) {
        shared.cv.wait(lock);
        continue;
      }
      // A copy, not a reference: wait_until releases the lock, and a Stop meanwhile could erase
      // the entry that holds the key.
      auto due = shared.queue.FirstKey().first;
      if (std::chrono::steady_clock::now() < due) {
        shared.cv.wait_until(lock, due);
        continue;
      }
      auto entry = shared.queue.PopFirst();
      auto fn = std::move(entry->fn);
      lock.unlock();
      if (fn) fn();
      lock.lock();
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool thread_started_ = false;
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: its thread outlives main
  return *clock;
}

// ---- ManualClock ----

struct ManualClock::State {
  using Queue = TimerQueue<Clock::TimePoint>;
  mutable std::mutex mu;
  mutable std::condition_variable pending_changed;
  TimePoint now;
  // Starts well after the epoch, so that times a test subtracts from it stay positive.
  SteadyTime steady = SteadyTime(std::chrono::hours(1000));
  Queue queue;
  std::mutex advancing;  // one Advance/Set at a time
};

ManualClock::ManualClock()
    : ManualClock(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1))) {}

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) {
  state_->now = start;
}

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

Clock::SteadyTime ManualClock::SteadyNow() const {
  std::lock_guard lock(state_->mu);
  return state_->steady;
}

void ManualClock::JumpWallClock(TimePoint t) {
  std::lock_guard lock(state_->mu);
  state_->now = t;
}

Timer ManualClock::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // Nothing is queued for a zero or negative delay: fn has finished before the call returns, run
  // without the clock's lock, and the empty handle has nothing to stop.
  if (delay <= std::chrono::nanoseconds::zero()) {
    fn();
    return Timer();
  }
  auto entry = std::make_shared<State::Queue::Entry>();
  entry->fn = std::move(fn);
  std::lock_guard lock(state_->mu);
  auto due = state_->now + std::chrono::duration_cast<TimePoint::duration>(delay);
  auto key = state_->queue.Add(due, entry);
  state_->pending_changed.notify_all();
  return Timer(std::make_shared<QueuedTimer<State::Queue>>(state_, state_->mu, state_->queue, key,
                                                           std::move(entry)));
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  // Stays locked while callbacks run, so a callback must not call Advance, nor Set to the present
  // or a later time: the mutex is not recursive.
  std::lock_guard advancing(state_->advancing);
  std::unique_lock lock(state_->mu);
  auto target = state_->now + std::chrono::duration_cast<TimePoint::duration>(d);
  // The queue is read again each round, so timers added by callbacks count too. From 0 s,
  // Advance(5 s) with timers at 1 s and 3 s stops at each, and the code after the loop covers the
  // last 2 s.
  while (!state_->queue.Empty() && state_->queue.FirstKey().first <= target) {
    auto due = state_->queue.FirstKey().first;
    // After JumpWallClock has moved past a due time, that timer is late: it fires at the present
    // time, and neither clock is turned back.
    if (due > state_->now) {
      state_->steady += due - state_->now;
      state_->now = due;
    }
    auto entry = state_->queue.PopFirst();
    auto fn = std::move(entry->fn);
    state_->pending_changed.notify_all();
    lock.unlock();
    if (fn) fn();
    lock.lock();
  }
  if (target > state_->now) {
    state_->steady += target - state_->now;
    state_->now = target;
  }
}

void ManualClock::Set(TimePoint t) {
  auto now = Now();
  if (t >= now) {
    Advance(t - now);
    return;
  }
  std::lock_guard lock(state_->mu);
  state_->now = t;
}

std::size_t ManualClock::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.Size();
}

std::optional<Clock::TimePoint> ManualClock::NextDue() const {
  std::lock_guard lock(state_->mu);
  if (state_->queue.Empty()) return std::nullopt;
  return state_->queue.FirstKey().first;
}

bool ManualClock::WaitForPending(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Stop does not notify this condition, since a falling count cannot make it true.
  return state_->pending_changed.wait_for(lock, timeout,
                                          [&] { return state_->queue.Size() >= n; });
}

// ---- Ticker ----

namespace detail {
struct TickerState {
  Clock* clock;
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::nanoseconds period;
  // Raised by Reset, so that a callback from an earlier schedule can tell it is out of date.
  std::uint64_t generation = 0;
  bool ticked = false;
  bool stopped = false;
  Timer timer;
};
}  // namespace detail

namespace {
// Arms the next tick; called with state.mu held.
void ScheduleTick(const std::shared_ptr<detail::TickerState>& state) {
  // A strong pointer would close a cycle from state to timer to entry to callback and back to
  // state.
  std::weak_ptr<detail::TickerState> weak = state;
  auto generation = state->generation;
  state->timer = state->clock->AfterFunc(state->period, [weak, generation] {
    auto locked = weak.lock();
    if (!locked) return;
    std::lock_guard lock(locked->mu);
    // Stopping the timer comes too late once the clock has taken the callback out. This check then
    // prevents a tick after Stop, and a second series beside the one Reset began.
    if (locked->stopped || locked->generation != generation) return;
    locked->ticked = true;
    locked->cv.notify_all();
    ScheduleTick(locked);
  });
}
}  // namespace

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period)
    : state_(std::make_shared<detail::TickerState>()) {
  state_->clock = &clock;
  state_->period = period;
  std::lock_guard lock(state_->mu);
  ScheduleTick(state_);
}

Ticker::~Ticker() { Stop(); }

bool Ticker::Wait(const Context& ctx) {
  auto state = state_;
  // Must come before state->mu is locked: on a context that has already ended, the callback runs
  // within OnDone and takes that lock.
  auto on_done = ctx.OnDone([state] {
    // Without this lock the notify could fall between a waiter's check of ctx.Done() and its
    // sleep, and be lost.
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  // Declared after on_done so that it is released first: dropping on_done waits for a running
  // callback, which may need this mutex.
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->ticked || state->stopped || ctx.Done(); });
  if (state->stopped || ctx.Done()) return false;
  state->ticked = false;
  return true;
}

void Ticker::Reset(std::chrono::nanoseconds period) {
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  state_->timer.Stop();
  state_->ticked = false;
  state_->period = period;
  // A stopped ticker stays stopped; Reset does not revive it.
  if (!state_->stopped) ScheduleTick(state_);
}

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->timer.Stop();
  state_->cv.notify_all();
}

}  // namespace trelm::base
