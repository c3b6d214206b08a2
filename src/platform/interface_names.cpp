/*
 * Translates the loopback name by exact match, so any other name, including one already in the
 * wanted form, comes back unchanged.
 */
#include "platform/interface_names.h"

namespace trelm::platform {
namespace {
constexpr std::string_view kLinuxLoopback = "lo";
constexpr std::string_view kMacLoopback = "lo0";
}  // namespace

std::string MacInterfaceName(std::string_view linux_name) {
  return std::string(linux_name == kLinuxLoopback ? kMacLoopback : linux_name);
}

std::string LinuxInterfaceName(std::string_view mac_name) {
  return std::string(mac_name == kMacLoopback ? kLinuxLoopback : mac_name);
}

}  // namespace trelm::platform
