// The Wi-Fi side of networksetup: the hardware port list, with a "Wi-Fi" port for the
// interface the stand-in's state names as Wi-Fi, and switching that interface's power, which
// here sets its Linux link down or up.
#pragma once

#include <string>
#include <vector>

namespace trelm::standin {

// The file in the stand-in's state folder that names the Wi-Fi interface (one line).
inline constexpr const char* kWifiDeviceFile = "wifi-device";

int ListAllHardwarePorts();
int SetAirportPower(const std::string& device, const std::string& power);

}  // namespace trelm::standin
