// At most a fixed number of threads taking jobs from a queue of fixed capacity: a job that
// finds the queue full is refused, so a flood of queries never grows threads or memory past
// the bound. Threads start when jobs come and end after a while without one, so a pool at
// rest holds none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"

namespace trelm::dns {

class WorkPool {
 public:
  static constexpr std::chrono::seconds kIdleEnd{30};

  // Threads are named `name` (for ps, top and profiles).
  WorkPool(std::string name, std::size_t threads, std::size_t capacity,
           std::chrono::milliseconds idle_end = kIdleEnd);
  // Drops the jobs still queued and waits for the running ones.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False, and the job dropped, when the queue is full.
  bool TryPost(std::function<void()> job);
  // Threads alive now, busy or idle.
  std::size_t Threads() const;

 private:
  struct Slot {
    base::Thread thread;
    bool running = false;  // false once its thread has left the lock for good
  };
  void StartWorkerLocked();
  void Work(std::size_t slot);

  const std::string name_;
  const std::size_t capacity_;
  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Slot> slots_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace trelm::dns
