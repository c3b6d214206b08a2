/*
 * Picks the macOS family number for a packet from the upper half of its first byte.
 */
#include "platform/utun.h"

namespace trelm::platform {

std::uint32_t UtunFamilyFor(std::span<const std::uint8_t> ip_packet) {
  if (ip_packet.empty()) return 0;
  switch (ip_packet[0] >> 4) {
    case 4:
      return kUtunFamilyInet;
    case 6:
      return kUtunFamilyInet6;
    default:
      return 0;
  }
}

}  // namespace trelm::platform
