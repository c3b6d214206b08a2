/*
 * Runs submitted calls on worker threads that share a queue, a busy count and a closing flag, all
 * guarded by one mutex. Submit wakes a worker, and the last worker to finish wakes Drain.
 */
#include "mcp/call_pool.h"

#include <utility>

namespace trelm::mcp {

CallPool::CallPool(std::size_t threads, std::size_t queue) : queue_limit_(queue) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

CallPool::~CallPool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    // After Drain the threads are already joined or detached, and joining them again would throw.
    if (thread.joinable()) thread.join();
  }
}

// With 2 threads and a queue of 1, a fourth unfinished call is refused.
bool CallPool::Submit(std::function<void()> call) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    // Counted together, so a call not yet taken by its thread is not mistaken for a waiting one.
    if (busy_ + queue_.size() >= threads_.size() + queue_limit_) return false;
    queue_.push_back(std::move(call));
  }
  wake_.notify_one();
  return true;
}

bool CallPool::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  closing_ = true;
  wake_.notify_all();
  const bool done = idle_.wait_for(lock, limit, [this] { return busy_ == 0 && queue_.empty(); });
  lock.unlock();
  if (!done) {
    for (std::thread& thread : threads_) thread.detach();
    return false;
  }
  for (std::thread& thread : threads_) thread.join();
  return true;
}

void CallPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Closing alone does not end a worker; it leaves once the queue is empty too.
    if (queue_.empty()) return;
    std::function<void()> call = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    // The call runs unlocked so that other workers and Submit can proceed meanwhile.
    lock.unlock();
    call();
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

}  // namespace trelm::mcp
