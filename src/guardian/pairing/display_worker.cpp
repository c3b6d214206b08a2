#include "guardian/pairing/display_worker.h"

namespace trelm::guardian {

DisplayWorker::DisplayWorker() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

DisplayWorker::~DisplayWorker() {
  thread_.request_stop();
  wake_.notify_all();
}

void DisplayWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueued) return;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DisplayWorker::Loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); }) || stop.stop_requested()) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace trelm::guardian
