/*
 * Hands out indices from one shared atomic counter to a small pool of threads, and keeps, under a
 * mutex, the failure with the lowest index among those recorded.
 */
#include "supervisor/bypass/route_batch.h"

#include <algorithm>
#include <vector>

#include "base/thread.h"

namespace trelm::supervisor::detail {

void forEachRouteConcurrently(std::size_t count, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(kConcurrentRouteCommands, count);
  std::vector<base::Thread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) fn(i);
    });
  }
}

void firstFailure::record(std::size_t index, base::Error err) {
  std::lock_guard lock(mu_);
  // Failures arriving as 5, 2, 7 leave 2; an equal index does not replace the stored error.
  if (!first_ || index < first_->first) first_.emplace(index, std::move(err));
  any_ = true;
}

std::optional<base::Error> firstFailure::take() {
  std::lock_guard lock(mu_);
  if (!first_) return std::nullopt;
  base::Error err = std::move(first_->second);
  // Emptying the slot makes a second take() return nothing, while any() stays true.
  first_.reset();
  return err;
}

}  // namespace trelm::supervisor::detail
