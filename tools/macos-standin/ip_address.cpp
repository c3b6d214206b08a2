/*
 * Parses, masks and prints IPv4 and IPv6 addresses held as bytes in network order. Text goes
 * through inet_pton and inet_ntop, with the zone after "%" split off and put back here, since
 * those functions do not handle it. MakePrefix clears the host bits and the zone, and the
 * containment check relies on prefixes having been through it.
 */
#include "ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace trelm::standin {

bool IpAddress::IsLinkLocal() const {
  // Covers fe80::/10: the mask keeps the top two bits of the second byte, so fe80 up to febf
  // match.
  if (ipv6) return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  return bytes[0] == 169 && bytes[1] == 254;
}

bool IpPrefix::Contains(const IpAddress& ip) const {
  return ip.ipv6 == address.ipv6 && MakePrefix(ip, length).address.bytes == address.bytes;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  IpAddress ip;
  std::string host(text);
  if (const auto percent = host.find('%'); percent != std::string::npos) {
    ip.zone = host.substr(percent + 1);
    host.resize(percent);
    // "fe80::1%" is refused, and so is a zone on an IPv4 address further down.
    if (ip.zone.empty()) return std::nullopt;
  }
  if (::inet_pton(AF_INET, host.c_str(), ip.bytes.data()) == 1) {
    if (!ip.zone.empty()) return std::nullopt;
    return ip;
  }
  if (::inet_pton(AF_INET6, host.c_str(), ip.bytes.data()) == 1) {
    ip.ipv6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string FormatIpAddress(const IpAddress& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.ipv6 ? AF_INET6 : AF_INET, ip.bytes.data(), text, sizeof text);
  std::string out(text);
  if (!ip.zone.empty()) out += "%" + ip.zone;
  return out;
}

IpPrefix MakePrefix(IpAddress address, int length) {
  address.zone.clear();
  const int total = address.bits() / 8;
  for (int i = 0; i < total; ++i) {
    const int keep = std::clamp(length - i * 8, 0, 8);
    // `keep` is how many leading bits of this byte belong to the prefix. For length 20 the third
    // byte keeps 4: 0xff00 >> 4 is 0xff0, and the cast leaves 0xf0. Clamping gives 0xff for bytes
    // wholly inside and 0x00 for those beyond.
    address.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return {address, length};
}

std::optional<IpPrefix> ParseIpPrefix(std::string_view text, bool ipv6) {
  // The word carries no family, so this is the one case where `ipv6` is used; otherwise the
  // address text decides.
  if (text == "default") {
    IpAddress any;
    any.ipv6 = ipv6;
    return IpPrefix{any, 0};
  }
  const auto slash = text.find('/');
  const auto address = ParseIpAddress(text.substr(0, slash));
  if (!address || !address->zone.empty()) return std::nullopt;
  // Without a slash the prefix is the single host, with the family's full length.
  int length = address->bits();
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The number must use up the whole text after the slash, so "/24x" and a bare "/" are refused,
    // as is a length beyond the family's bits.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        length < 0 || length > address->bits()) {
      return std::nullopt;
    }
  }
  return MakePrefix(*address, length);
}

std::string MaskText(bool ipv6, int length) {
  IpAddress mask;
  mask.ipv6 = ipv6;
  for (int i = 0; i < mask.bits() / 8; ++i) {
    const int keep = std::clamp(length - i * 8, 0, 8);
    mask.bytes[i] = static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return FormatIpAddress(mask);
}

std::optional<int> MaskLength(const IpAddress& mask) {
  int length = 0;
  bool ended = false;
  for (int i = 0; i < mask.bits() / 8; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool set = (mask.bytes[i] >> bit) & 1;
      if (set && ended) return std::nullopt;
      if (set) ++length;
      else ended = true;
    }
  }
  return length;
}

}  // namespace trelm::standin
