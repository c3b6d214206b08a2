/*
 * Sorts a captured packet into one class by its destination, its source port and its DNS question
 * name. Dst is split and parsed once, and the checks then run in a fixed order in which the first
 * match decides. Moving one changes the results, because a packet can fit several classes.
 */
#include "leakcheck/classify.h"

#include <charconv>

#include "base/host_port.h"
#include "leakcheck/tunnels.h"

namespace trelm::leakcheck {
namespace {

struct destination {
  std::optional<base::IPAddr> addr;  // unmapped
  int port = 0;
};

// Whatever cannot be parsed stays at its default, so text without a usable address or port gives
// no address and port 0.
destination destinationOf(const OutPacket& packet) {
  auto split = base::SplitHostPort(packet.Dst);
  if (!split) return {};
  destination out;
  if (auto addr = base::ParseAddr(split->host)) out.addr = addr->Unmap();
  std::from_chars(split->port.data(), split->port.data() + split->port.size(), out.port);
  return out;
}

bool isCanary(const OutPacket& packet, const destination& dst, const CanaryMarks& canary) {
  if (!packet.QName.empty() && canary.QNames.contains(packet.QName)) return true;
  // A flow is matched by protocol, local port and address, so a packet lacking one of them can be
  // canary traffic by name only.
  if (packet.SrcPort == 0 || (packet.Proto != "tcp" && packet.Proto != "udp") || !dst.addr) {
    return false;
  }
  return canary.Flows.contains(CanaryFlow{.Proto = packet.Proto, .Port = packet.SrcPort, .Dst = *dst.addr});
}

}  // namespace

std::optional<base::IPAddr> DestinationAddr(const OutPacket& packet) { return destinationOf(packet).addr; }

bool IsPublicAddr(const base::IPAddr& addr) {
  if (!addr.IsValid()) return false;
  const base::IPAddr plain = addr.Unmap();
  // The address becomes a prefix of full length, /32 or /128, so the prefix check serves single
  // addresses too.
  return detail::IsPublicPrefix(base::IPPrefix(plain, plain.BitLen()));
}

PacketClass ClassifyOutbound(const OutPacket& packet, const std::optional<base::IPAddr>& server,
                             const CanaryMarks& canary) {
  const destination dst = destinationOf(packet);
  const std::optional<base::IPAddr> srv =
      server ? std::optional<base::IPAddr>(server->Unmap()) : std::nullopt;
  const bool toServer = srv && dst.addr && *dst.addr == *srv;
  if (isCanary(packet, dst, canary)) return PacketClass::ClassCanary;
  if (dst.port == 53 && !packet.QName.empty() && !toServer) return PacketClass::ClassPlainDNS;
  if (!dst.addr || !IsPublicAddr(*dst.addr)) return PacketClass::ClassLocal;
  if (toServer) return PacketClass::ClassTunnel;
  if (dst.port == 53) return PacketClass::ClassPlainDNS;
  return dst.addr->Is4() ? PacketClass::ClassOtherPublic : PacketClass::ClassIPv6Public;
}

}  // namespace trelm::leakcheck
