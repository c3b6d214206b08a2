// An ordered list of IP prefixes (IPv4 and IPv6 mixed), kept as written, not masked.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"

namespace trelm::route {

// The private ranges that go direct unless a user address rule says otherwise, in
// this order.
inline constexpr std::array<std::string_view, 6> DefaultPrivateCIDRs = {
    "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
    "169.254.0.0/16", "100.64.0.0/10", "127.0.0.0/8",
};

// Their IPv6 counterparts; the router does not use them (route lookup and router-mode
// planning do).
inline constexpr std::array<std::string_view, 4> DefaultPrivateV6CIDRs = {
    "::1/128",
    "fe80::/10",
    "fc00::/7",
    "ff00::/8",
};

class CIDRSet {
 public:
  CIDRSet() = default;

  // Whether any prefix contains the address, first hit wins. An IPv4-mapped IPv6
  // address does not match IPv4 prefixes; an address with a zone matches nothing.
  bool Contains(const base::IPAddr& addr) const;
  // The first prefix that contains the address: the rule an explanation names.
  std::optional<base::IPPrefix> Match(const base::IPAddr& addr) const;

  const std::vector<base::IPPrefix>& Prefixes() const { return prefixes_; }

 private:
  friend CIDRSet NewCIDRSet(const std::vector<std::string>& lines);

  std::vector<base::IPPrefix> prefixes_;
};

// Each line is trimmed; blank lines, lines beginning with "#" and lines that are not
// "address/length" (a bare address included) are skipped. Never fails.
CIDRSet NewCIDRSet(const std::vector<std::string>& lines);

}  // namespace trelm::route
