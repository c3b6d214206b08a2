// IP addresses and prefixes as values: IPv4, IPv6 with an optional zone, and
// IPv4-mapped IPv6 kept distinct from IPv4. Texts and parse errors are those of the
// usual netip forms ("ParseAddr(\"x\"): unable to parse IP").
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::base {

class IPPrefix;

class IPAddr {
 public:
  // The zero value: not an address (IsValid() false, String() "invalid IP").
  IPAddr() = default;

  static IPAddr From4(const std::array<uint8_t, 4>& bytes);
  static IPAddr From16(const std::array<uint8_t, 16>& bytes);
  // 4 bytes give IPv4, 16 bytes IPv6 (mapped forms stay IPv6); other lengths nothing.
  static std::optional<IPAddr> FromBytes(std::span<const uint8_t> bytes);
  static IPAddr IPv4Unspecified();  // 0.0.0.0
  static IPAddr IPv6Unspecified();  // ::
  static IPAddr IPv6Loopback();     // ::1

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of a mapped address; any other address unchanged.
  IPAddr Unmap() const;
  // 32, 128, or 0 for the zero value.
  int BitLen() const { return bits_; }

  const std::string& Zone() const { return zone_; }
  // IPv6 only: an IPv4 address is returned unchanged; "" removes the zone.
  IPAddr WithZone(std::string_view zone) const;

  // Classification; a mapped address is classified as its IPv4 address.
  bool IsLoopback() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;
  // 0.0.0.0 or :: (no zone).
  bool IsUnspecified() const;

  // The address bytes: As4 requires Is4() or Is4In6(); As16 gives the IPv6 form
  // (IPv4 mapped); AsSlice gives 4 or 16 bytes (none for the zero value).
  std::array<uint8_t, 4> As4() const;
  std::array<uint8_t, 16> As16() const;
  std::string AsSlice() const;

  // The prefix of `bits` leading bits with the rest zeroed; the zone is dropped.
  Result<IPPrefix> Prefix(int bits) const;

  // "1.2.3.4", RFC 5952 for IPv6 ("2001:db8::1"), "::ffff:1.2.3.4" for mapped,
  // "%zone" appended, "invalid IP" for the zero value.
  std::string String() const;

  // Ordered by bit length (zero value, IPv4, IPv6), then bytes, then zone.
  std::strong_ordering operator<=>(const IPAddr& other) const;
  bool operator==(const IPAddr& other) const = default;

  size_t Hash() const;

 private:
  std::array<uint8_t, 16> bytes_{};  // IPv4 sits in the last 4 bytes
  int bits_ = 0;
  std::string zone_;
};

// Parses "1.2.3.4", "2001:db8::1", "fe80::1%eth0", "::ffff:1.2.3.4". IPv4 octets
// may not have leading zeros; zones are allowed on IPv6 only.
Result<IPAddr> ParseAddr(std::string_view text);

// An address and a prefix length, kept as given: "10.1.2.3/8" stays so; Masked()
// gives 10.0.0.0/8.
class IPPrefix {
 public:
  // The zero value: not a prefix (String() "invalid Prefix").
  IPPrefix() = default;
  // Bits outside 0..BitLen() (or an invalid address) give an invalid prefix; the
  // address's zone is dropped.
  IPPrefix(IPAddr addr, int bits);

  const IPAddr& Addr() const { return addr_; }
  // The prefix length, -1 when invalid.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  IPPrefix Masked() const;

  // False for a zoned address and across families (an IPv4 prefix does not contain
  // a mapped IPv6 address).
  bool Contains(const IPAddr& addr) const;
  bool Overlaps(const IPPrefix& other) const;

  // "10.1.2.3/8"; "invalid Prefix" for the zero value.
  std::string String() const;

  std::strong_ordering operator<=>(const IPPrefix& other) const;
  bool operator==(const IPPrefix& other) const = default;

  size_t Hash() const;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// Parses "address/bits": no zone, bits in decimal without sign or leading zeros,
// within the family's length. Errors read "netip.ParsePrefix(\"...\"): reason".
Result<IPPrefix> ParsePrefix(std::string_view text);

}  // namespace trelm::base

template <>
struct std::hash<trelm::base::IPAddr> {
  size_t operator()(const trelm::base::IPAddr& addr) const { return addr.Hash(); }
};
template <>
struct std::hash<trelm::base::IPPrefix> {
  size_t operator()(const trelm::base::IPPrefix& prefix) const { return prefix.Hash(); }
};
