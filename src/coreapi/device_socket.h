// Where the Core hands its utun device to the Guardian: a unix socket only root may use.
// Each connection gets one message, the device's name with a duplicate of its descriptor
// attached, so the Guardian can keep the device (and the capture routes through it) alive
// across the Core's death.
#pragma once

#include <string_view>

namespace trelm::coreapi {

inline constexpr std::string_view kCoreDeviceSocketPath = "/var/run/trelm/core-device.sock";

}  // namespace trelm::coreapi
