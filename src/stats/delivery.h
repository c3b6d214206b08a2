// Whether connections through the tunnel carry data, judged from one window's dial
// attempts and failures; the tunnel's own health check only proves it can be opened.
#pragma once

#include <cstdint>
#include <optional>

#include "stats/warning.h"

namespace trelm::stats {

enum DeliveryVerdict : int {
  DeliveryUnknown = 0,  // too few attempts, or counts that do not add up
  DeliveryFlowing = 1,
  DeliveryStalled = 2,
};

inline constexpr std::int64_t kDeliveryMinSamples = 20;

// Stalled when at least 95% of at least 20 attempts failed.
DeliveryVerdict JudgeDelivery(std::int64_t attempts, std::int64_t failures);

// The "tunnel_not_delivering" warning for a stalled verdict; nothing otherwise.
std::optional<Warning> DeliveryWarning(DeliveryVerdict verdict, std::int64_t attempts,
                                       std::int64_t failures);

}  // namespace trelm::stats
