/*
 * Judges one window's dial counts and, for a stalled verdict alone, builds the warning shown to
 * the user.
 */
#include "stats/delivery.h"

#include <fmt/format.h>

namespace trelm::stats {

DeliveryVerdict JudgeDelivery(std::int64_t attempts, std::int64_t failures) {
  // This check comes first because it also keeps zero attempts away from the division below.
  if (attempts < kDeliveryMinSamples) return DeliveryUnknown;
  if (failures < 0 || failures > attempts) return DeliveryUnknown;
  // The limit itself counts as stalled: 19 of 20 is 0.95 and stalls, 18 of 20 is 0.90 and flows.
  if (static_cast<double>(failures) / static_cast<double>(attempts) >= 0.95) return DeliveryStalled;
  return DeliveryFlowing;
}

std::optional<Warning> DeliveryWarning(DeliveryVerdict verdict, std::int64_t attempts,
                                       std::int64_t failures) {
  // The verdict alone decides; the counts only fill in the text.
  if (verdict != DeliveryStalled) return std::nullopt;
  return Warning{
      .Name = "tunnel_not_delivering",
      .Severity = "warn",
      .Detail = fmt::format("the tunnel's own health check passes, but {} of the last {} connections "
                            "through it failed — the tunnel most likely cannot carry data",
                            failures, attempts),
      .Hint = "the health check only proves a connection can be opened, not that data flows; start "
              "with trelm explain <a domain you cannot open> to see the verdict, then look at the "
              "server or switch to another line",
  };
}

}  // namespace trelm::stats
