// When a failed network path recovery is tried again, and after how long.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "guardian/recovery/transaction.h"

namespace trelm::guardian {

inline constexpr std::int64_t kPathRecoveryMaxAttempts = 20;

// Only a recovery after an underlay change, with a generation, whose failure another try can
// mend, while protection is wanted; at most kPathRecoveryMaxAttempts attempts in all.
bool shouldRetryPathRecovery(std::string_view desired, const pathRecoveryTransaction& transaction,
                             const guardianapi::RecoverySnapshot& outcome);

// 100 ms after the first failed attempt, doubled for each later one, never above 5 s.
std::chrono::milliseconds pathRecoveryRetryBackoff(std::int64_t attempt);

// Ok once the delay passed on ctx's clock; ctx's failure when it ended first.
base::Status waitForPathRecoveryRetry(const base::Context& ctx, std::chrono::nanoseconds delay);

}  // namespace trelm::guardian
