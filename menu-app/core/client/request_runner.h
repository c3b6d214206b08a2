// Guardian requests off the main loop: a fixed set of worker threads runs the blocking
// requests, each bounded by its own deadline, and hands every result back through a queue
// that the main loop drains, so results are only ever seen on the main loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "core/client/client.h"

namespace trelm::menu {

// Completions waiting for the main loop. post may be called from any thread; drain and
// waitFor belong to the main loop.
class MainLoopQueue {
 public:
  MainLoopQueue();
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;

  void post(std::function<void()> completion);
  // Readable while completions wait: a main loop watches it and drains when it fires.
  int wakeFd() const { return wake_read_.get(); }
  // Runs the completions waiting now, in the order they were posted, on the calling thread;
  // how many ran.
  std::size_t drain();
  // Blocks until a completion waits or `timeout` has passed; true when one waits.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;  // guards waiting_
  std::condition_variable posted_;
  std::deque<std::function<void()>> waiting_;
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;
};

class GuardianRequestRunner {
 public:
  // `main` must outlive the runner.
  explicit GuardianRequestRunner(MainLoopQueue& main, std::size_t threads = 4,
                                 std::size_t max_waiting = 64);
  // Requests that have not started are dropped; running ones end by their deadline.
  ~GuardianRequestRunner();
  GuardianRequestRunner(const GuardianRequestRunner&) = delete;
  GuardianRequestRunner& operator=(const GuardianRequestRunner&) = delete;

  // Runs `work` on a worker and posts the completion it returns to the main loop. False, and
  // nothing runs, when `max_waiting` requests already wait for a worker.
  bool submit(std::function<std::function<void()>()> work);

  template <typename R>
  bool request(GuardianClient client, GuardianEndpoint endpoint, RecordReader<R> read,
               std::function<void(GuardianResult<R>)> done) {
    return submit([client = std::move(client), endpoint = std::move(endpoint),
                   read = std::move(read), done = std::move(done)]() -> std::function<void()> {
      return [done, result = client.perform<R>(endpoint, read)] { done(result); };
    });
  }

  bool requestRaw(GuardianClient client, GuardianEndpoint endpoint,
                  std::function<void(GuardianResult<std::string>)> done);
  bool requestStatus(GuardianClient client, std::function<void(GuardianResult<GuardianStatus>)> done);

 private:
  void Work();

  MainLoopQueue& main_;
  const std::size_t max_waiting_;
  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable job_added_;
  std::deque<std::function<std::function<void()>()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace trelm::menu
