// What one captured outbound packet was: the canary's own test traffic, the tunnel to its
// server, plain DNS, or other traffic to public IPv6 or IPv4 space; traffic to non-public
// addresses is local.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/ip_addr.h"
#include "leakcheck/out_packet.h"

namespace trelm::leakcheck {

enum class PacketClass : std::uint8_t {
  ClassLocal = 0,
  ClassCanary = 1,
  ClassTunnel = 2,
  ClassPlainDNS = 3,
  ClassIPv6Public = 4,
  ClassOtherPublic = 5,
};

struct CanaryFlow {
  std::string Proto;  // "tcp" or "udp"
  std::uint16_t Port = 0;  // the canary socket's local port
  base::IPAddr Dst;        // IPv4 form when mapped

  auto operator<=>(const CanaryFlow& other) const {
    return std::tie(Proto, Port, Dst) <=> std::tie(other.Proto, other.Port, other.Dst);
  }
  bool operator==(const CanaryFlow&) const = default;
};

// What a canary announced it sends.
struct CanaryMarks {
  std::set<CanaryFlow> Flows;
  std::set<std::string> QNames;
};

// First match wins: the canary's; port 53 with a question name (a local resolver too) unless
// it goes to the server; a non-public destination; the server; any other port 53; IPv4 or
// IPv6 public space. Addresses are compared in their IPv4 form when mapped.
PacketClass ClassifyOutbound(const OutPacket& packet, const std::optional<base::IPAddr>& server,
                             const CanaryMarks& canary);

// The packet's destination address in its IPv4 form when mapped; none when Dst does not
// hold one.
std::optional<base::IPAddr> DestinationAddr(const OutPacket& packet);

// An IPv4 address outside the non-public ranges, or an IPv6 address in 2000::/3; mapped
// addresses in their IPv4 form.
bool IsPublicAddr(const base::IPAddr& addr);

}  // namespace trelm::leakcheck
