// The transport set: both slots rebuilt together from the links they run, all or nothing
// (after the physical network changed), and the final stop of the run's transports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dialer/dialer.h"
#include "supervisor/transport/generation.h"
#include "supervisor/transport/swapper.h"

namespace trelm::supervisor::detail {

// Carried by a recovery's failure: which slot failed ("main" before "udp"). The error's text
// is "<slot> transport recovery failed: <cause>" and it wraps the cause.
struct transportSetError {
  std::string Slot;
};

using publishTransports = std::function<void(std::shared_ptr<const dialer::Transport> main,
                                             std::shared_ptr<const dialer::Transport> udp)>;

class liveTransportSet {
 public:
  // `generation` is the one the slots' swappers use.
  liveTransportSet(std::shared_ptr<transportGeneration> generation, transportSetSlot main,
                   std::optional<transportSetSlot> udp, publishTransports publish);

  // Under the generation lock: prepares every slot on its current link in parallel, and
  // publishes them all in one step only when every one became healthy.
  base::Status Recover(const base::Context& ctx);
  // Marks the generation stopped and stops the UDP slot's tunnel, then the main one's.
  void Stop();

 private:
  base::Status RecoverLocked(const base::Context& ctx);

  std::shared_ptr<transportGeneration> generation_;
  transportSetSlot main_;
  std::optional<transportSetSlot> udp_;
  publishTransports publish_;
  std::atomic<std::uint64_t> sequence_{0};
};

// The set of the run's swappers, publishing through the dialer's transport generation.
// `udp`, when present, shares the main swapper's generation.
std::shared_ptr<liveTransportSet> newLiveTransportSet(transportSwapper& main,
                                                      transportSwapper* udp, dialer::Dialer& d);

}  // namespace trelm::supervisor::detail
