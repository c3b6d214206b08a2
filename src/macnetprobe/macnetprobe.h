// Readers of macOS command output that reveal another VPN, a system proxy, or an
// overlay VPN whose route is missing.
#pragma once

#include <string>
#include <string_view>

namespace trelm::macnetprobe {

// The display name of the first service that `scutil --nc list` marks Connected or
// Connecting, or empty.
std::string ConnectedNetworkService(std::string_view output);

// Whether `scutil --proxy` shows an HTTP, HTTPS or SOCKS proxy switched on.
bool SystemProxyEnabled(std::string_view output);

// Whether `netstat -rn -f inet` holds the overlay VPN's route.
bool HasTailscaleOverlayRoute(std::string_view output);

}  // namespace trelm::macnetprobe
