// The delivery monitor: once a minute, how many of the connections sent through a proxy
// failed. The tunnel's health check only proves a connection can be opened; when nearly
// every proxied connection of the last full minute failed, the status report warns.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "stats/counters.h"
#include "stats/delivery.h"
#include "stats/warning.h"
#include "supervisor/lifecycle/periodic.h"

namespace trelm::supervisor {

inline constexpr base::Duration kDeliveryWindow = std::chrono::seconds(60);

class deliveryMonitor {
 public:
  // One sample of the proxy and proxy-failure counters. The first sample only starts the
  // window; later ones with `window_elapsed` judge the window that ends here and start the
  // next; later ones without it change nothing.
  void observe(std::int64_t proxy, std::int64_t proxy_failed, bool window_elapsed);
  // The "tunnel_not_delivering" warning while the last full window was not delivering.
  std::optional<stats::Warning> warning() const;
  // The verdict of the last full window; unknown until one has passed.
  stats::DeliveryVerdict verdict() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  stats::DeliveryVerdict verdict_ = stats::DeliveryUnknown;
  std::int64_t attempts_ = 0;
  std::int64_t failures_ = 0;
  std::int64_t base_proxy_ = 0;
  std::int64_t base_failed_ = 0;
  bool started_ = false;
};

// The sampling job: starts the window now, then judges one window per `window` on the
// context's clock until the context ends or the job is stopped. Nothing without counters or
// monitor.
detail::periodicJob startDeliverySampler(const base::Context& ctx, detail::periodicJobs& jobs,
                                         std::shared_ptr<const stats::Counters> counters,
                                         std::shared_ptr<deliveryMonitor> monitor,
                                         base::Duration window = kDeliveryWindow);

}  // namespace trelm::supervisor
