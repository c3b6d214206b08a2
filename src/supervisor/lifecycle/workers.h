// The worker registry: every background loop of the Core runs as a named worker on its own
// thread; a crash inside one is contained, remembered, and shown in every status report
// together with what the user loses while that worker is gone.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/thread.h"
#include "stats/warning.h"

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
  // The workers that crashed, in crash order.
  std::vector<std::string> stopped() const;

 private:
  void contain(const std::string& name, const std::exception_ptr& crash);

  mutable std::mutex mu_;
  std::vector<std::string> panicked_;
  std::vector<base::Thread> threads_;
};

// What the user loses when the named worker has stopped; empty for a name not in the table.
std::string_view workerLoss(std::string_view name);

// None for an empty list, else the "background_worker_stopped" warning.
std::optional<stats::Warning> stoppedWorkersWarning(const std::vector<std::string>& names);

// Appends the stopped-workers warning, when there is one, after every other warning.
void withStoppedWorkers(std::vector<stats::Warning>& warnings,
                        const std::vector<std::string>& stopped);

}  // namespace trelm::supervisor::detail
