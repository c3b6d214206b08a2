#include "tun/worker_pool.h"

#include <system_error>

#include "base/thread.h"

namespace trelm::tun {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  std::unique_lock lock(mutex_);
  joining_ = true;
  queued_.notify_all();
  drained_.wait(lock, [&] { return running_.empty(); });
  joining_ = false;
  JoinEnded(lock);
}

std::size_t WorkerPool::threads() {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t WorkerPool::free_threads() {
  std::lock_guard lock(mutex_);
  return free_;
}

// A thread starts only when the queue holds more work than free threads will take.
void WorkerPool::Queue(base::MoveOnlyFunction<void()> work) {
  std::unique_lock lock(mutex_);
  JoinEnded(lock);
  queue_.push_back(std::move(work));
  if (queue_.size() <= free_) {
    queued_.notify_one();
    return;
  }
  if (running_.size() >= max_threads_) return;
  // The new thread waits for the lock, so its slot is filled before it looks at it.
  const auto slot = running_.emplace(running_.end());
  try {
    *slot = std::thread(&WorkerPool::Work, this, slot);
  } catch (const std::system_error&) {
    // No thread now: a running one, or the one the next work starts, takes it.
    running_.erase(slot);
  }
}

void WorkerPool::Work(Threads::iterator self) {
  base::NameThisThread("engine-work");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (joining_) break;
      ++free_;
      const bool woken =
          queued_.wait_for(lock, idle_limit_, [&] { return !queue_.empty() || joining_; });
      --free_;
      if (!woken) break;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    // What the work held goes before the lock is taken again: its destructors may queue more.
    work = nullptr;
    lock.lock();
  }
  ended_.push_back(std::move(*self));
  running_.erase(self);
  if (running_.empty()) drained_.notify_all();
}

void WorkerPool::JoinEnded(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> ended = std::move(ended_);
  ended_.clear();
  lock.unlock();
  for (std::thread& thread : ended) thread.join();
  lock.lock();
}

}  // namespace trelm::tun
