// The worker registry: every background loop of the Core runs as a named worker, on its own
// thread or, for work that only wakes at a period, as a periodic job on shared threads; a
// crash inside one is contained, remembered, and shown in every status report together with
// what the user loses while that worker is gone.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/thread.h"
#include "stats/warning.h"
#include "supervisor/lifecycle/periodic.h"

namespace trelm::supervisor::detail {

class workerRegistry {
 public:
  workerRegistry() = default;
  // Waits for every worker's thread: their contexts must have ended by then.
  ~workerRegistry();
  workerRegistry(const workerRegistry&) = delete;
  workerRegistry& operator=(const workerRegistry&) = delete;

  // Runs the body with the context on a new thread; returns at once.
  void start(const base::Context& ctx, std::string name,
             std::function<void(const base::Context&)> body);
  // Runs `run` with the context every `period` on its clock until the context ends or the
  // job is stopped; a crash ends that job alone, as it ends a worker on its own thread.
  periodicJob every(const base::Context& ctx, std::string name, std::chrono::nanoseconds period,
                    std::function<void(const base::Context&)> run);
  // As every, with a first run at once.
  periodicJob nowAndEvery(const base::Context& ctx, std::string name,
                          std::chrono::nanoseconds period,
                          std::function<void(const base::Context&)> run);
  // As every, while `run` returns true; then the job rests until periodicJob::wake. It
  // starts at rest.
  periodicJob everyWhileBusy(const base::Context& ctx, std::string name,
                             std::chrono::nanoseconds period,
                             std::function<bool(const base::Context&)> run);
  // As every, for a job that waits after each run the delay that run returned.
  periodicJob afterEach(const base::Context& ctx, std::string name,
                        std::chrono::nanoseconds first,
                        std::function<std::chrono::nanoseconds(const base::Context&)> run);
  // Where the periodic jobs run, for jobs that are not workers of their own (samplers).
  periodicJobs& periodic() { return periodic_; }
  // The workers that crashed, in crash order.
  std::vector<std::string> stopped() const;

 private:
  void contain(const std::string& name, const std::exception_ptr& crash);

  mutable std::mutex mu_;
  std::vector<std::string> panicked_;
  std::vector<base::Thread> threads_;
  periodicJobs periodic_;  // last: its jobs stop before the rest goes
};

// What the user loses when the named worker has stopped; empty for a name not in the table.
std::string_view workerLoss(std::string_view name);

// None for an empty list, else the "background_worker_stopped" warning.
std::optional<stats::Warning> stoppedWorkersWarning(const std::vector<std::string>& names);

// Appends the stopped-workers warning, when there is one, after every other warning.
void withStoppedWorkers(std::vector<stats::Warning>& warnings,
                        const std::vector<std::string>& stopped);

}  // namespace trelm::supervisor::detail
