// The Guardian's reference to a Core's utun device. While it is held the device outlives the
// Core, and so do the capture routes through it: a Core killed outright leaves applications'
// packets falling into a device nobody reads, never onto the physical interface, until the
// barrier is in. Dropping the reference (destroying it) lets the device go.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "guardian/process/process.h"

namespace trelm::guardian {

// How long the Core has to answer a hand-over request.
inline constexpr std::chrono::seconds kDeviceHandoverTimeout{5};

class CoreDevice {
 public:
  virtual ~CoreDevice() = default;
  // The device's name ("utun4").
  virtual const std::string& Name() const = 0;
};
using CoreDeviceHold = std::unique_ptr<CoreDevice>;

// Asks the Core listening on `socket` for its device. The listener must be `process` itself,
// running as root, so a device of any other process is never taken.
base::Result<CoreDeviceHold> ReceiveCoreDevice(const base::Context& ctx, const std::string& socket,
                                               const Process& process);

}  // namespace trelm::guardian
