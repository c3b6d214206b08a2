/*
 * Adds up outbound bytes per public address, whatever the port, and takes the largest as the VPN's
 * server if it is big enough and holds at least half the total.
 */
#include <map>

#include "leakcheck/deep.h"

namespace trelm::leakcheck {

std::optional<base::IPAddr> IdentifyTunnelServer(const std::vector<OutPacket>& packets, const CanaryMarks& canary) {
  std::map<base::IPAddr, std::int64_t> sums;  // ordered: IPv4 before IPv6, then numeric
  std::int64_t total = 0;
  for (const auto& packet : packets) {
    const auto dst = DestinationAddr(packet);
    if (!dst || !IsPublicAddr(*dst)) continue;
    // The server is what is being looked for, so none is passed.
    if (ClassifyOutbound(packet, std::nullopt, canary) == PacketClass::ClassCanary) continue;
    sums[*dst] += packet.Bytes;
    total += packet.Bytes;
  }
  const std::pair<const base::IPAddr, std::int64_t>* best = nullptr;
  for (const auto& entry : sums) {
    // Strictly greater, so a tie stays with the lower address.
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  // Exactly half passes; 40,000 of 100,000 does not.
  if (best == nullptr || best->second < kTunnelServerMinBytes || best->second * 2 < total) return std::nullopt;
  return best->first;
}

}  // namespace trelm::leakcheck
