// One thread that runs screen updates (hook runs of up to 20 s) in order, off the session
// timer's thread. Bounded: with one session at a time only a few updates are ever queued, and
// beyond 8 the newest is dropped. Queued updates are dropped at shutdown; a running one ends.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "base/stop_condition.h"
#include "base/thread.h"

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
  void Loop(base::StopToken stop);

  std::mutex mu_;  // guards queue_
  base::StopCondition wake_;
  std::deque<std::function<void()>> queue_;
  base::Thread thread_;
};

}  // namespace trelm::guardian
