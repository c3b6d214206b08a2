// The threads periodic jobs run on: they start with work and end after a while without any.
// A run that comes due while every thread is busy waits for one, and only when it has waited
// `spill_after` does another thread start for it: jobs that fall due together and are quick
// share one thread, while a run stuck in a slow job holds up the others by that grace at
// most.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace trelm::supervisor::detail {

struct runnerShared;

class runnerPool {
 public:
  runnerPool(std::size_t threads, std::chrono::milliseconds idle_end,
             std::chrono::milliseconds spill_after);
  // Drops the runs still waiting and waits for the running ones.
  ~runnerPool();
  runnerPool(const runnerPool&) = delete;
  runnerPool& operator=(const runnerPool&) = delete;

  // False, and the run dropped, once the pool is going away or when `threads` runs already
  // wait.
  bool post(std::function<void()> run);
  // Threads alive now, busy or idle.
  std::size_t threads() const;

 private:
  std::shared_ptr<runnerShared> shared_;
};

}  // namespace trelm::supervisor::detail
