/*
 * Runs posted functions on a bounded set of threads that start when work arrives and end after a
 * time without any. Posting queues the function, then wakes an idle thread, starts the first one,
 * or arms a timer that adds threads if the queue still outnumbers the idle ones. The lock and the
 * idle count are shared by posting, the timer and the workers, and the destructor joins the
 * workers before the state can go.
 */
#include "supervisor/lifecycle/runner_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"

namespace trelm::supervisor::detail {

struct runnerShared : std::enable_shared_from_this<runnerShared> {
  struct slot {
    base::Thread thread;
    bool running = false;  // false once its thread has left the lock for good
  };

  runnerShared(std::size_t threads, std::chrono::milliseconds idle, std::chrono::milliseconds spill)
      : idle_end(idle), spill_after(spill), slots(threads) {}

  const std::chrono::milliseconds idle_end;
  const std::chrono::milliseconds spill_after;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<slot> slots;
  std::size_t idle = 0;  // threads waiting for a run
  bool stopping = false;
  bool spill_armed = false;
  base::Timer spill_timer;

  std::size_t aliveLocked() const {
    return static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const slot& s) { return s.running; }));
  }

  bool startLocked() {
    auto free = std::find_if(slots.begin(), slots.end(), [](const slot& s) { return !s.running; });
    if (free == slots.end()) return false;
    free->running = true;
    // Counted as idle before the thread really waits, so that post and spill do not start another
    // one for the same run.
    ++idle;
    // Replacing joins the slot's thread that ended for idleness, which needs the lock no more.
    free->thread = base::Thread(base::ThreadName{"periodic"},
                                [this, at = static_cast<std::size_t>(free - slots.begin())] {
                                  work(at);
                                });
    return true;
  }

  // The spill waits on the real clock: it bounds how long a run waits in real time, whatever
  // clock its job keeps.
  void armSpillLocked() {
    // One timer serves the whole queue, so a run posted later may wait less than the full time.
    if (spill_armed) return;
    spill_armed = true;
    spill_timer = base::RealClock().AfterFunc(spill_after, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->spill();
    });
  }

  void spill() {
    std::lock_guard lock(mu);
    spill_armed = false;
    if (stopping) return;
    // Three queued runs and one idle thread start two more, as far as free slots allow.
    while (idle < queue.size()) {
      if (!startLocked()) break;
    }
    cv.notify_all();
  }

  void work(std::size_t at) {
    std::unique_lock lock(mu);
    for (;;) {
      const bool woke = cv.wait_for(lock, idle_end, [this] { return stopping || !queue.empty(); });
      // The queue is checked once more when the time runs out, so a run posted at the last moment
      // is still taken.
      if (stopping || !woke) break;
      std::function<void()> run = std::move(queue.front());
      queue.pop_front();
      // Changed under the same lock as the queue, which keeps the two comparable in post and
      // spill.
      --idle;
      lock.unlock();
      run();
      // What the function owns is destroyed before the lock is taken again.
      run = nullptr;
      lock.lock();
      ++idle;
    }
    --idle;
    slots[at].running = false;
  }
};

runnerPool::runnerPool(std::size_t threads, std::chrono::milliseconds idle_end,
                       std::chrono::milliseconds spill_after)
    : shared_(std::make_shared<runnerShared>(threads, idle_end, spill_after)) {}

runnerPool::~runnerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    // Runs not yet begun are discarded; they are destroyed after the lock is released.
    dropped = std::move(shared_->queue);
    shared_->spill_timer.Stop();
  }
  shared_->cv.notify_all();
  for (auto& slot : shared_->slots) {
    if (slot.thread.Joinable()) slot.thread.Join();
  }
}

bool runnerPool::post(std::function<void()> run) {
  runnerShared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.stopping || s.queue.size() >= s.slots.size()) return false;
  s.queue.push_back(std::move(run));
  // The new run is already in the queue: with one idle thread and two queued runs, that thread is
  // spoken for.
  if (s.idle >= s.queue.size()) {
    s.cv.notify_one();
  } else if (s.aliveLocked() == 0) {
    s.startLocked();
  } else {
    s.armSpillLocked();
  }
  return true;
}

std::size_t runnerPool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->aliveLocked();
}

}  // namespace trelm::supervisor::detail
