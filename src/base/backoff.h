// Waits that double after each failed or unchanged attempt, up to a cap.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace trelm::base {

// The wait after `times` doublings of `first`, never beyond `cap`.
inline std::chrono::nanoseconds DoubledUpTo(std::chrono::nanoseconds first, std::int64_t times,
                                            std::chrono::nanoseconds cap) {
  std::chrono::nanoseconds wait = first;
  for (std::int64_t i = 0; i < times && wait > std::chrono::nanoseconds::zero() && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

}  // namespace trelm::base
