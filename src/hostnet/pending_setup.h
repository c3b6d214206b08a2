// The rest of a dial that an event loop finishes without blocking: a connect still under
// way on a non-blocking socket and any handshake due after it (a proxy's greeting and
// request). A dial that hands one out has done nothing that can block; the loop waits for
// what each step needs, at most until the step's wake time, and calls Advance again.
#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace trelm::hostnet {

class PendingSetup {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Need { kReadable, kWritable, kDone };
  // Wait until `fd` turns readable or writable, or until `wake`, whichever comes first.
  // With kDone the connection is set up and its socket (`fd`) carries the flow.
  struct Step {
    Need need = Need::kDone;
    int fd = -1;
    TimePoint wake{};
  };

  virtual ~PendingSetup() = default;

  // Moves the setup on as far as it goes without blocking. An error ends the dial: the
  // observers are told of it once. A setup dropped before it finished tells nobody (its
  // caller abandoned it).
  base::Result<Step> Advance() {
    auto step = Move();
    if (!step) {
      for (auto& observer : failure_observers_) observer(step.error());
      failure_observers_.clear();
    }
    return step;
  }

  // The wrappers of the connection (counters, liveness) keep their effects on a failure
  // that comes only after the dial returned. One per wrapper layer, a fixed few.
  void WhenFailed(std::function<void(const base::Error&)> observer) {
    failure_observers_.push_back(std::move(observer));
  }

 protected:
  virtual base::Result<Step> Move() = 0;

 private:
  std::vector<std::function<void(const base::Error&)>> failure_observers_;
};

}  // namespace trelm::hostnet
