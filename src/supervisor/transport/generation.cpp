/*
 * Puts operations and the final stop in order with one mutex, held while op or teardown runs, so
 * neither may call run or stop on the same object.
 */
#include "supervisor/transport/generation.h"

namespace trelm::supervisor::detail {

base::Status transportGeneration::run(const std::function<base::Status()>& op) {
  std::lock_guard lock(mu_);
  if (stopped_) return base::Fail(errTransportGenerationStopped);
  return op();
}

void transportGeneration::stop(const std::function<void()>& teardown) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (teardown) teardown();
}

}  // namespace trelm::supervisor::detail
