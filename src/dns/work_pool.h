// A fixed number of threads taking jobs from a queue of fixed capacity: a job that finds the
// queue full is refused, so a flood of queries never grows threads or memory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/thread.h"

namespace trelm::dns {

class WorkPool {
 public:
  WorkPool(std::size_t threads, std::size_t capacity);
  // Drops the jobs still queued and waits for the running ones.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False, and the job dropped, when the queue is full.
  bool TryPost(std::function<void()> job);

 private:
  void Work();

  std::size_t capacity_;
  std::mutex mu_;  // guards jobs_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<base::Thread> threads_;
};

}  // namespace trelm::dns
