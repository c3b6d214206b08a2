// The protection changes running now, so that the daemon's stop refuses new ones and waits
// for those already accepted: accepting, then draining, then drained (final).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

class AcceptedMutations {
 public:
  // False once the stop began.
  bool Accept();
  void Done();
  void StopAccepting();
  // Ok once no accepted change runs after the stop began; the context's error when it ends
  // first.
  base::Status Wait(const base::Context& ctx);

 private:
  std::mutex counter_mu_;
  std::condition_variable drained_cv_;
  bool accepting_ = true;
  std::size_t active_ = 0;
  bool drained_ = false;
};

}  // namespace trelm::guardian
