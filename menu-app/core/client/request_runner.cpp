/*
 * Runs blocking requests on worker threads and returns their results to the main loop. submit
 * queues a job, a worker runs it in Work and posts the completion it returns, and drain runs that
 * completion on the main loop's thread. The queue and the runner each have their own mutex, and
 * neither jobs nor completions run while one is held.
 */
#include "core/client/request_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread.h"

namespace trelm::menu {
namespace {

// Without this, the read loop in drain would hang once the pipe was empty, and a full pipe would
// block post while it holds the lock.
void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

MainLoopQueue::MainLoopQueue() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) == 0) {
    wake_read_.Reset(ends[0]);
    wake_write_.Reset(ends[1]);
    SetNonBlocking(ends[0]);
    SetNonBlocking(ends[1]);
  }
}

void MainLoopQueue::post(std::function<void()> completion) {
  {
    // The byte goes in under the lock, so whoever sees a completion waiting also finds the
    // descriptor readable.
    std::lock_guard lock(mutex_);
    // Only the first completion after a drain writes a byte; ten posts in a row write one.
    if (waiting_.empty() && wake_write_.get() >= 0) {
      const char byte = 1;
      // A full pipe already wakes the loop; nothing is lost when this write does not happen.
      (void)!::write(wake_write_.get(), &byte, 1);
    }
    waiting_.push_back(std::move(completion));
  }
  posted_.notify_all();
}

std::size_t MainLoopQueue::drain() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(mutex_);
    // Completions run from this private copy, so one may call post itself; what it adds waits for
    // the next drain.
    now.swap(waiting_);
    char bytes[64];
    while (wake_read_.get() >= 0 && ::read(wake_read_.get(), bytes, sizeof bytes) > 0) {
    }
  }
  for (auto& completion : now) completion();
  return now.size();
}

bool MainLoopQueue::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, timeout, [this] { return !waiting_.empty(); });
}

GuardianRequestRunner::GuardianRequestRunner(MainLoopQueue& main, std::size_t threads,
                                             std::size_t max_waiting)
    : main_(main), max_waiting_(max_waiting) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

GuardianRequestRunner::~GuardianRequestRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  job_added_.notify_all();
  // A running job still posts its completion to main_ before its worker ends.
  for (auto& worker : workers_) worker.join();
}

bool GuardianRequestRunner::submit(std::function<std::function<void()>()> work) {
  {
    std::lock_guard lock(mutex_);
    // Running jobs do not count: by default 4 run, 64 wait and the next is refused.
    if (stopping_ || jobs_.size() >= max_waiting_) return false;
    jobs_.push_back(std::move(work));
  }
  job_added_.notify_one();
  return true;
}

void GuardianRequestRunner::Work() {
  base::NameThisThread("guardian-request");
  for (;;) {
    std::function<std::function<void()>()> job;
    {
      std::unique_lock lock(mutex_);
      job_added_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    main_.post(job());
  }
}

bool GuardianRequestRunner::requestRaw(GuardianClient client, GuardianEndpoint endpoint,
                                       std::function<void(GuardianResult<std::string>)> done) {
  return submit([client = std::move(client), endpoint = std::move(endpoint),
                 done = std::move(done)]() -> std::function<void()> {
    // The capture performs the request on the worker; only done is left for the main loop.
    return [done, result = client.performRaw(endpoint)] { done(result); };
  });
}

bool GuardianRequestRunner::requestStatus(GuardianClient client,
                                          std::function<void(GuardianResult<GuardianStatus>)> done) {
  return submit([client = std::move(client), done = std::move(done)]() -> std::function<void()> {
    return [done, result = client.status()] { done(result); };
  });
}

}  // namespace trelm::menu
