// A fixed number of threads running tool calls from a bounded queue: a call beyond the queue
// is refused at once instead of waiting without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trelm::mcp {

class CallPool {
 public:
  CallPool(std::size_t threads, std::size_t queue);
  // Joins the threads; every queued call still runs first.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False when all threads are busy and the queue is full, or the pool is closing.
  bool Submit(std::function<void()> call);

  // Stops taking calls and waits up to `limit` for the queued and running ones. False when
  // some are still running; their threads are then left to end with the process.
  bool Drain(std::chrono::milliseconds limit);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t queue_limit_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace trelm::mcp
