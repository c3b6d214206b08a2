/*
 * Turns running totals of proxied connections and failures into a verdict per window. A timer
 * samples the shared counters, and the monitor keeps the totals from the window's start, judges
 * the difference and begins the next window there.
 */
#include "supervisor/rules/delivery_monitor.h"

namespace trelm::supervisor {

void deliveryMonitor::observe(std::int64_t proxy, std::int64_t proxy_failed,
                              bool window_elapsed) {
  std::lock_guard lock(mu_);
  if (started_ && !window_elapsed) return;
  if (started_) {
    // With a baseline of 100 attempts and 10 failures, a sample of 160 and 68 gives 60 attempts
    // and 58 failures.
    attempts_ = proxy - base_proxy_;
    failures_ = proxy_failed - base_failed_;
    verdict_ = stats::JudgeDelivery(attempts_, failures_);
  }
  started_ = true;
  base_proxy_ = proxy;
  base_failed_ = proxy_failed;
}

std::optional<stats::Warning> deliveryMonitor::warning() const {
  std::lock_guard lock(mu_);
  // Verdict and counts are read under one lock, so the warning describes a single window.
  return stats::DeliveryWarning(verdict_, attempts_, failures_);
}

stats::DeliveryVerdict deliveryMonitor::verdict() const {
  std::lock_guard lock(mu_);
  return verdict_;
}

detail::periodicJob startDeliverySampler(const base::Context& ctx, detail::periodicJobs& jobs,
                                         std::shared_ptr<const stats::Counters> counters,
                                         std::shared_ptr<deliveryMonitor> monitor,
                                         base::Duration window) {
  if (!counters || !monitor) return {};
  const auto sample = [counters, monitor](bool window_elapsed) {
    const stats::Snapshot now = counters->Snapshot();
    monitor->observe(now.Proxy, now.ProxyFailed, window_elapsed);
  };
  // Sets the baseline immediately, so the first timer sample already closes a full window.
  sample(false);
  // A look at two counters: short enough for the clock's own timer thread.
  return jobs.everyOnTimer(ctx, window, [sample](const base::Context&) { sample(true); }, {});
}

}  // namespace trelm::supervisor
