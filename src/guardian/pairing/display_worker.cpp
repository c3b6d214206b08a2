/*
 * Hands jobs from any caller to one thread through a mutex-guarded queue; Loop sleeps until there
 * is a job or a stop.
 */
#include "guardian/pairing/display_worker.h"

namespace trelm::guardian {

DisplayWorker::DisplayWorker() : thread_([this](base::StopToken stop) { Loop(stop); }) {}

DisplayWorker::~DisplayWorker() {
  thread_.RequestStop();
  wake_.NotifyAll();
}

void DisplayWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueued) return;
    queue_.push_back(std::move(job));
  }
  wake_.NotifyOne();
}

void DisplayWorker::Loop(base::StopToken stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // A stop wins even when jobs are waiting, so those left are not run.
      if (!wake_.Wait(lock, stop, [this] { return !queue_.empty(); }) || stop.StopRequested()) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with the lock released, so Post need not wait for a slow job.
    job();
  }
}

}  // namespace trelm::guardian
