// Route commands of one step of a plan are independent of each other, and each costs a
// process: they run several at a time, so a list of thousands of routes goes in and out in
// seconds, while what must come first (or last) still waits for the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace trelm::supervisor::detail {

// How many route commands run at once.
inline constexpr std::size_t kConcurrentRouteCommands = 8;

// Runs fn(i) for every i below `count`, at most kConcurrentRouteCommands at a time, the
// indices claimed in order: when fn(i) starts, every lower index has started. Returns once
// every call has.
void forEachRouteConcurrently(std::size_t count, const std::function<void(std::size_t)>& fn);

// The failure to report when routes applied several at a time fail: the first in plan
// order (the lowest index), as when they ran one by one. Safe to use from several threads.
class firstFailure {
 public:
  void record(std::size_t index, base::Error err);
  // Whether any failure was recorded: no further route should start.
  bool any() const { return any_; }
  std::optional<base::Error> take();

 private:
  std::mutex mu_;
  std::optional<std::pair<std::size_t, base::Error>> first_;
  std::atomic<bool> any_{false};
};

}  // namespace trelm::supervisor::detail
