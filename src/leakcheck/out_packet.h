// One outbound packet the deep test's capture saw: where it went and what it carried, as
// few fields as a judgement of leaks needs, so a capture of 100,000 packets stays small.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_value.h"

namespace trelm::leakcheck {

struct OutPacket {
  std::int64_t At = 0;  // nanoseconds since the capture started, one value per read
  std::string Dst;      // "203.0.113.7:443", "[2001:db8::1]:53"; port 0 without one
  std::uint16_t SrcPort = 0;
  std::string Proto;    // "tcp", "udp", "icmp" or "other"
  std::int64_t Bytes = 0;  // the IP packet's own length, not what was captured of it
  std::string QName;    // the first question of a UDP query to port 53, lower case
  bool operator==(const OutPacket&) const = default;
};

// {"at":..,"dst":..,"src_port":..,"proto":..,"bytes":..[,"qname":..]}
base::json::Value OutPacketValue(const OutPacket& packet);

}  // namespace trelm::leakcheck
