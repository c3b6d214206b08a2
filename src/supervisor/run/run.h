// The Core: its whole life is one call that brings the data plane up in a fixed order, waits
// for a reason to stop, and restores everything in reverse order.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "supervisor/lifecycle/options.h"
#include "supervisor/lifecycle/start_failure.h"

namespace trelm::supervisor {

// Carried by the error of a start that a stop signal cut short: the signal, and whether
// every teardown step finished (so nothing the start changed is left).
struct StartInterrupted {
  int signal = 0;
  bool restored = false;
};

// Runs the Core until it is asked to stop (a signal, the dead-man timer, the context).
// A start failure unwinds what was done and returns its error (see StartFailureCode), with a
// StartInterrupted when a signal ended the start; a stop asked for over the control socket
// during the start, and every stop after a successful start, return success. Once the unwind
// ran it logs whether everything was restored.
base::Status Run(const base::Context& ctx, const config::Config& config, const Options& options);

// Creates only the TUN device (no tunnel, no routes, no address) and removes it when the
// context ends.
base::Status DebugTUN(const base::Context& ctx, const std::string& name,
                      const std::string& address, std::uint32_t mtu);

namespace detail {
// An IPv6 dns.fakeip_cidr is refused (ErrConfig): the capture routes and the fake answers are
// IPv4 only.
base::Status checkFakeIPRange(const config::Config& config);
}  // namespace detail

}  // namespace trelm::supervisor
