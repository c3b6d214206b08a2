#include "supervisor/rules/delivery_monitor.h"

#include "base/clock.h"

namespace trelm::supervisor {

void deliveryMonitor::observe(std::int64_t proxy, std::int64_t proxy_failed,
                              bool window_elapsed) {
  std::lock_guard lock(mu_);
  if (started_ && !window_elapsed) return;
  if (started_) {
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
  return stats::DeliveryWarning(verdict_, attempts_, failures_);
}

stats::DeliveryVerdict deliveryMonitor::verdict() const {
  std::lock_guard lock(mu_);
  return verdict_;
}

void sampleDelivery(const base::Context& ctx, const stats::Counters* counters,
                    deliveryMonitor* monitor, base::Duration window) {
  if (counters == nullptr || monitor == nullptr) return;
  const auto sample = [&](bool window_elapsed) {
    const stats::Snapshot now = counters->Snapshot();
    monitor->observe(now.Proxy, now.ProxyFailed, window_elapsed);
  };
  sample(false);
  base::Ticker ticker(ctx.clock(), window);
  while (ticker.Wait(ctx)) sample(true);
}

}  // namespace trelm::supervisor
