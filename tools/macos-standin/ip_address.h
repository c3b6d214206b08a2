// IPv4 and IPv6 addresses and prefixes as the stand-in reads and prints them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::standin {

struct IpAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  std::string zone;                      // "en0" of "fe80::1%en0"

  int bits() const { return ipv6 ? 128 : 32; }
  bool IsLinkLocal() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpPrefix {
  IpAddress address;  // the network address: bits past `length` are zero
  int length = 0;

  bool Contains(const IpAddress& ip) const;
  bool IsHost() const { return length == address.bits(); }
  bool operator==(const IpPrefix&) const = default;
};

// A plain address, IPv6 with an optional "%zone".
std::optional<IpAddress> ParseIpAddress(std::string_view text);
std::string FormatIpAddress(const IpAddress& ip);

// "10.99.0.0/24", "2001:db8::/32", "1.2.3.4" (a host) or "default" (of `ipv6`'s family).
// The address is masked to the length.
std::optional<IpPrefix> ParseIpPrefix(std::string_view text, bool ipv6);

IpPrefix MakePrefix(IpAddress address, int length);

// 255.255.255.0 for an IPv4 /24, ffff:ffff:: for an IPv6 /32.
std::string MaskText(bool ipv6, int length);
// The prefix length of a contiguous mask ("255.255.0.0" is 16), nullopt otherwise.
std::optional<int> MaskLength(const IpAddress& mask);

}  // namespace trelm::standin
