// The transport generation: the one lock that orders every swap, every recovery of the whole
// transport set and the final stop, so that they run one after another and nothing starts a
// proxy core once the run has stopped its transports.
#pragma once

#include <functional>
#include <mutex>

#include "base/error.h"

namespace trelm::supervisor::detail {

inline const base::Sentinel errTransportGenerationStopped{"transport generation stopped"};

class transportGeneration {
 public:
  // Runs op under the lock and returns its result; once stopped, refuses without running it.
  base::Status run(const std::function<base::Status()>& op);
  // Marks the generation stopped and runs teardown under the lock; later calls do nothing.
  void stop(const std::function<void()>& teardown);

 private:
  std::mutex mu_;  // held for a whole swap, recovery or stop
  bool stopped_ = false;
};

}  // namespace trelm::supervisor::detail
