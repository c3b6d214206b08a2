// The daemon's startup recovery: one pass of 60 s, then, while it fails, passes of the
// recovery after waits of 100 ms doubling to 5 s, until one succeeds or the daemon stops. A
// failure is logged once per distinct text; a success after failures says how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

inline constexpr std::chrono::seconds kStartupRecoveryPassTimeout{60};
inline constexpr std::chrono::milliseconds kStartupRecoveryFirstRetry{100};
inline constexpr std::chrono::seconds kStartupRecoveryMaxRetry{5};

// The wait after `wait`: doubled, except that 2.5 s or more is followed by 5 s.
std::chrono::nanoseconds NextStartupRecoveryRetry(std::chrono::nanoseconds wait);

class StartupRecoveryLog {
 public:
  void Report(const base::Status& result);

 private:
  std::int64_t failures_ = 0;
  std::string last_failure_;
};

using RecoveryPass = std::function<base::Status(const base::Context&)>;

// Runs `first` once, then `retry` as above; returns when one succeeds or ctx ends.
void RunStartupRecovery(const base::Context& ctx, const RecoveryPass& first,
                        const RecoveryPass& retry);

}  // namespace trelm::guardian
