// Which device is the machine's Wi-Fi, from the hardware port list of networksetup.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace trelm::leakhelper {

inline constexpr std::string_view kNetworksetup = "/usr/sbin/networksetup";

// The "Device:" of the first port named "Wi-Fi" or "AirPort"; empty without one.
std::string WifiDevice(std::string_view hardware_ports);

// WifiDevice of "networksetup -listallhardwareports"; empty when the command fails.
std::string SystemWifiDevice(const base::Context& ctx);

}  // namespace trelm::leakhelper
