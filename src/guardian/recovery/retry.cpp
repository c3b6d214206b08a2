/*
 * Decides whether a failed recovery attempt gets another try, how long to wait before it, and does
 * the waiting. The decision and the delay are pure functions of their arguments; only the wait
 * depends on a context, whose end cuts it short.
 */
#include "guardian/recovery/retry.h"

#include <algorithm>
#include <array>

namespace trelm::guardian {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{5000};

// Codes another attempt cannot mend: the capture is broken, the attempt was cut short on
// purpose, or there is nothing to recover with.
constexpr std::array<std::string_view, 5> kFinalCodes = {
    "capture_invalid", "capture_missing", "recovery_canceled", "recovery_unavailable",
    "underlay_unavailable",
};

}  // namespace

bool shouldRetryPathRecovery(std::string_view desired, const pathRecoveryTransaction& transaction,
                             const guardianapi::RecoverySnapshot& outcome) {
  // An error code outside the list, an empty one included, counts as one that may pass.
  const bool final_code = std::find(kFinalCodes.begin(), kFinalCodes.end(), outcome.LastErrorCode) !=
                          kFinalCodes.end();
  return desired == "on" && transaction.request.Reason == "underlay_changed" &&
         !transaction.request.Generation.empty() && outcome.State == "failed" &&
         transaction.snapshot.Attempt < kPathRecoveryMaxAttempts && !final_code;
}

std::chrono::milliseconds pathRecoveryRetryBackoff(std::int64_t attempt) {
  std::chrono::milliseconds wait = kFirstBackoff;
  for (std::int64_t i = 1; i < attempt; ++i) {
    // Attempts 1 to 6 wait 100, 200, 400, 800, 1600 and 3200 ms. From attempt 7 on, 3200 is above
    // half the cap, so 5000 is returned before doubling, which also keeps a huge attempt number
    // from looping long or overflowing.
    if (wait > kMaxBackoff / 2) return kMaxBackoff;
    wait *= 2;
  }
  return std::min(wait, kMaxBackoff);
}

base::Status waitForPathRecoveryRetry(const base::Context& ctx, std::chrono::nanoseconds delay) {
  if (ctx.Wait(delay)) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

}  // namespace trelm::guardian
