/*
 * Walks a buffer of routing messages by their length fields and collects the types it knows, then
 * tells whether one of them matters. `HeaderSize` decides which types are decoded and how long
 * they must be; `RelevantType` picks from that result.
 */
#include "guardian/underlay/darwin_route_messages.h"

#include <algorithm>
#include <optional>

namespace trelm::guardian::underlay {
namespace {

// The header size of a known type; nothing for a type this decoder does not know.
std::optional<std::size_t> HeaderSize(std::uint8_t type) {
  switch (type) {
    case kRTMAdd:
    case kRTMDelete:
    case kRTMChange:
    case kRTMGet:
    case kRTMLosing:
    case kRTMRedirect:
    case kRTMMiss:
    case kRTMLock:
    case kRTMResolve:
    case kRTMGet2:
      return kRtMsghdrSize;
    case kRTMNewAddr:
    case kRTMDelAddr:
      return kIfaMsghdrSize;
    case kRTMIfInfo:
      return kIfMsghdrSize;
    case kRTMNewMAddr:
    case kRTMDelMAddr:
      return kIfmaMsghdrSize;
    case kRTMIfInfo2:
      return kIfMsghdr2Size;
    case kRTMNewMAddr2:
      return kIfmaMsghdr2Size;
    default:
      return std::nullopt;
  }
}

// A type added here has no effect unless `HeaderSize` knows it too, because unknown types are
// dropped before this test.
bool RelevantType(std::uint8_t type) {
  switch (type) {
    case kRTMIfInfo:
    case kRTMNewAddr:
    case kRTMDelAddr:
    case kRTMAdd:
    case kRTMDelete:
    case kRTMChange:
    case kRTMLosing:
    case kRTMRedirect:
      return true;
    default:
      return false;
  }
}

// The routing socket writes in host order; the Macs this runs on are little-endian.
std::size_t MessageLength(std::span<const std::byte> at) {
  // Needs two bytes, which the caller's loop condition ensures. Bytes 0x2c 0x01 give 44 + 256 =
  // 300.
  return static_cast<std::size_t>(std::to_integer<unsigned>(at[0])) |
         static_cast<std::size_t>(std::to_integer<unsigned>(at[1])) << 8;
}

}  // namespace

std::vector<std::uint8_t> DecodeDarwinRouteMessages(std::span<const std::byte> bytes) {
  std::vector<std::uint8_t> types;
  while (bytes.size() >= 4) {
    const std::size_t length = MessageLength(bytes);
    // A length of zero would otherwise leave the loop on the same message for ever, and one past
    // the end would make `subspan` invalid.
    if (length < 4 || length > bytes.size()) break;
    const auto version = std::to_integer<std::uint8_t>(bytes[2]);
    const auto type = std::to_integer<std::uint8_t>(bytes[3]);
    if (version == kRTMVersion) {
      if (const auto header = HeaderSize(type)) {
        // Ends the walk but keeps the types already collected.
        if (length < *header) break;
        types.push_back(type);
      }
    }
    bytes = bytes.subspan(length);
  }
  return types;
}

bool RelevantDarwinRouteEvent(std::span<const std::byte> bytes) {
  return std::ranges::any_of(DecodeDarwinRouteMessages(bytes), RelevantType);
}

}  // namespace trelm::guardian::underlay
