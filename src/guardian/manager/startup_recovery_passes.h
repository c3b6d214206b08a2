// The daemon's drive of the startup recovery: a first pass, then retry passes until one
// succeeds or the daemon stops. Each pass gets 60 s; a failed pass is followed by a wait of
// 100 ms, doubling up to 5 s.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

inline constexpr std::chrono::seconds kStartupRecoveryPassBudget{60};
inline constexpr std::chrono::milliseconds kStartupRecoveryFirstRetry{100};
inline constexpr std::chrono::seconds kStartupRecoveryMaxRetry{5};

using RecoveryPass = std::function<base::Status(const base::Context&)>;

// Runs first (RunStartupRecovery), then retry (Recover) after each failure; returns nothing
// once a pass succeeded, or ctx's error once the daemon stops.
base::Status RunStartupRecoveryPasses(const base::Context& ctx, const RecoveryPass& first, const RecoveryPass& retry);

}  // namespace trelm::guardian
