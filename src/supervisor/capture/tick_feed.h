// Test support: ticks handed to a watch loop one at a time. Tick() waits until the loop has
// finished with the previous tick, so a test sees each tick's effects before the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "supervisor/capture/route_watch.h"

namespace trelm::supervisor::detail {

class TickFeed {
 public:
  static constexpr auto kWait = std::chrono::seconds(30);

  tickSource Source() {
    return [this](const base::Context&) -> std::optional<base::Clock::TimePoint> {
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, kWait, [&] { return pending_ || closed_; });
      waiting_ = false;
      if (!pending_) return std::nullopt;
      const auto tick = *pending_;
      pending_.reset();
      return tick;
    };
  }

  // False when the loop did not come back for the tick in time.
  bool Tick(base::Clock::TimePoint at) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return waiting_ && !pending_; })) return false;
    pending_ = at;
    cv_.notify_all();
    return true;
  }

  // Waits until the loop has finished with the last tick, then ends it.
  bool Close() {
    std::unique_lock lock(mu_);
    const bool drained = cv_.wait_for(lock, kWait, [&] { return waiting_ && !pending_; });
    closed_ = true;
    cv_.notify_all();
    return drained;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Clock::TimePoint> pending_;
  bool waiting_ = false;
  bool closed_ = false;
};

}  // namespace trelm::supervisor::detail
