// Threads that start with work and end after a while without any, so a pool at rest holds
// none. Its users differ only in policy: how many threads at most, how long an idle one
// lives, how many jobs may wait, whether a job that finds every thread busy starts another
// at once or first waits a while for one to free, and which jobs may hold how many threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace trelm::base {

struct ElasticPoolOptions {
  // The threads' name, for ps, top and profiles.
  std::string name;
  std::size_t max_threads = 1;
  // A thread without a job for this long ends.
  std::chrono::milliseconds idle_end{std::chrono::seconds(30)};
  // Jobs that may wait for a thread; a job beyond them is refused.
  std::size_t max_waiting = std::numeric_limits<std::size_t>::max();
  // How long a job waits for a busy thread before another thread starts for it; zero: at
  // once. The first thread always starts at once. The wait is on the real clock.
  std::chrono::milliseconds spill_after{0};
  // The lanes, in the order their waiting jobs start, each with the threads it may fill
  // together with the lanes after it, so that a lane below never takes the threads a lane
  // above needs. Empty: one lane that may fill them all.
  std::vector<std::size_t> lane_shares;
};

class ElasticPool {
 public:
  explicit ElasticPool(ElasticPoolOptions options);
  // Drops the jobs still waiting and waits for the running ones.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // False, and the job dropped, once the pool is going away or when max_waiting jobs already
  // wait. A job that throws ends the process, as one on a thread of its own does.
  bool Post(std::function<void()> job, std::size_t lane = 0);
  // Threads alive now, busy or idle.
  std::size_t Threads() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace trelm::base
