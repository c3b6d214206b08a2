// macOS and Linux name a few interfaces differently; the product speaks the macOS names.
#pragma once

#include <string>
#include <string_view>

namespace trelm::platform {

// The macOS name of a Linux interface: "lo" is "lo0", every other name is kept.
std::string MacInterfaceName(std::string_view linux_name);

// The Linux name of a macOS interface name: "lo0" is "lo", every other name is kept.
std::string LinuxInterfaceName(std::string_view mac_name);

}  // namespace trelm::platform
