/*
 * Answers two networksetup requests from Linux's own link state. The listing prints a block for
 * each Ethernet link and calls Wi-Fi the one whose macOS name equals the text in the state file.
 * The power switch accepts just that same device and hands the change to `ip link set`. Both
 * return 0 on success, or 1 after a message on stderr.
 */
#include "airport.h"

#include <cstdio>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "linux_state.h"
#include "platform/interface_names.h"
#include "state_dir.h"

namespace trelm::standin {
namespace {

// An unreadable file gives an empty name, so the listing then shows plain Ethernet ports. Trimming
// drops the newline that would otherwise spoil the comparison.
std::string WifiDevice() {
  auto text = base::ReadFileLimited(StandinStateDir() + "/" + kWifiDeviceFile, 256);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int ListAllHardwarePorts() {
  auto links = ReadLinks();
  if (!links) return Fail("networksetup: " + links.error().message());
  const std::string wifi = WifiDevice();
  for (const auto& link : *links) {
    if (link.link_type != "ether") continue;
    const std::string device = platform::MacInterfaceName(link.name);
    const std::string port = device == wifi ? "Wi-Fi" : "Ethernet " + device;
    std::printf("\nHardware Port: %s\nDevice: %s\nEthernet Address: %s\n", port.c_str(), device.c_str(),
                link.mac.c_str());
  }
  std::printf("\nVLAN Configurations\n===================\n");
  return 0;
}

int SetAirportPower(const std::string& device, const std::string& power) {
  if (device != WifiDevice()) return Fail(device + " is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.");
  if (power != "on" && power != "off") return Fail("networksetup: " + power + " is not on or off");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // Callers pass the macOS name, while `ip` knows the interface by its Linux name, so it is mapped
  // back here.
  base::ProcessSpec spec{.path = "ip",
                         .args = {"link", "set", platform::LinuxInterfaceName(device), power == "on" ? "up" : "down"}};
  spec.Combined();
  auto run = base::RunProcess(ctx, std::move(spec));
  cancel();
  if (!run) return Fail("networksetup: " + run.error().message());
  if (!run->Success()) return Fail("networksetup: " + std::string(base::TrimSpace(run->output)));
  return 0;
}

}  // namespace trelm::standin
