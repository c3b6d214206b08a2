// One thread that runs screen updates (hook runs of up to 20 s) in order, off the session
// timer's thread. Bounded: with one session at a time only a few updates are ever queued, and
// beyond 8 the newest is dropped. Queued updates are dropped at shutdown; a running one ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace trelm::guardian {

class DisplayWorker {
 public:
  static constexpr std::size_t kQueued = 8;

  DisplayWorker();
  ~DisplayWorker();
  DisplayWorker(const DisplayWorker&) = delete;
  DisplayWorker& operator=(const DisplayWorker&) = delete;

  void Post(std::function<void()> job);

 private:
  void Loop(std::stop_token stop);

  std::mutex mu_;  // guards queue_
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;
};

}  // namespace trelm::guardian
