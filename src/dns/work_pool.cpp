/*
 * Runs posted jobs in order of arrival on threads started on demand. TryPost queues a job under
 * mu_ and starts a worker if fewer are idle than jobs wait; Work takes jobs until stopping_ is set
 * or idle_end_ passes without one. idle_ counts workers not running a job, including one just
 * started.
 */
#include "dns/work_pool.h"

#include <algorithm>


namespace trelm::dns {

WorkPool::WorkPool(std::string name, std::size_t threads, std::size_t capacity,
                   std::chrono::milliseconds idle_end)
    : name_(std::move(name)), capacity_(capacity), idle_end_(idle_end), slots_(threads) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (Slot& slot : slots_) {
    if (slot.thread.Joinable()) slot.thread.Join();
  }
}

bool WorkPool::TryPost(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
    // With one idle worker and two queued jobs, 1 < 2 starts another. If every slot is running,
    // the job waits for a busy worker.
    if (idle_ < jobs_.size()) StartWorkerLocked();
  }
  cv_.notify_one();
  return true;
}

std::size_t WorkPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.running; }));
}

void WorkPool::StartWorkerLocked() {
  auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.running; });
  if (free == slots_.end()) return;
  free->running = true;
  ++idle_;
  // Replacing joins the slot's thread that ended for idleness, which needs the lock no more.
  free->thread = base::Thread(base::ThreadName{name_},
                              [this, slot = static_cast<std::size_t>(free - slots_.begin())] { Work(slot); });
}

void WorkPool::Work(std::size_t slot) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool woke = cv_.wait_for(lock, idle_end_, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_ || !woke) break;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    --idle_;
    lock.unlock();
    job();
    // Destroys the job's captures while the lock is free, so their destructors may call the pool
    // without deadlock.
    job = nullptr;
    lock.lock();
    ++idle_;
  }
  --idle_;
  slots_[slot].running = false;
}

}  // namespace trelm::dns
