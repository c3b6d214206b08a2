// The stall guard of a release download: a body that delivers nothing for the stall time
// ends the transfer, even though the connection stays open. It is the transfer's own receive
// limit, asked on each of the transfer's ticks, so no thread waits beside a read.
#pragma once

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace trelm::cli {

inline constexpr std::chrono::seconds downloadStallTimeout{60};

inline const base::Sentinel errTransferStalled{
    "download stalled: no data received for a while — check the network and try again"};

class stallGuard {
 public:
  stallGuard(base::Duration stall, base::Clock::SteadyTime start) : stall_(stall), last_(start) {}

  // Bytes arrived at `now`.
  void Received(base::Clock::SteadyTime now) { last_ = now; }
  // Whether nothing has arrived for the stall time.
  bool Stalled(base::Clock::SteadyTime now) const { return now - last_ >= stall_; }

 private:
  base::Duration stall_;
  base::Clock::SteadyTime last_;
};

}  // namespace trelm::cli
