/*
 * Finds the name of the machine's Wi-Fi device by running the port listing and parsing its text.
 * An empty string is the answer both when the command fails and when it lists no such port.
 */
#include "leakhelper/wifi.h"

#include <chrono>

#include "base/strings.h"
#include "platform/system_command.h"

namespace trelm::leakhelper {
namespace {

constexpr auto kListPortsLimit = std::chrono::seconds(10);

// Expects line to start with prefix, which the callers check first.
std::string_view After(std::string_view line, std::string_view prefix) {
  return base::TrimSpace(line.substr(prefix.size()));
}

}  // namespace

std::string WifiDevice(std::string_view hardware_ports) {
  bool in_wifi_port = false;
  for (std::string_view line : base::Split(hardware_ports, "\n")) {
    line = base::TrimSpace(line);
    if (line.starts_with("Hardware Port:")) {
      const std::string_view port = After(line, "Hardware Port:");
      // Each port line sets the flag anew, so "Device: en5" under another port is passed over,
      // while "Device: en0" under "Hardware Port: Wi-Fi" gives "en0".
      in_wifi_port = port == "Wi-Fi" || port == "AirPort";
    } else if (in_wifi_port && line.starts_with("Device:")) {
      return std::string(After(line, "Device:"));
    }
  }
  return {};
}

std::string SystemWifiDevice(const base::Context& ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, kListPortsLimit);
  auto run = platform::RunSystemCommand(limited, kNetworksetup, {"-listallhardwareports"},
                                        platform::CommandStreams::kStdoutOnly);
  cancel();
  if (!run || !run->Success()) return {};
  return WifiDevice(run->output);
}

}  // namespace trelm::leakhelper
