/*
 * Reduces interface addresses to the private IPv4 networks of bridges by passing each candidate
 * through a name check, the prefix parser and a test against three private ranges.
 */
#include "gateway/lan_cidrs.h"

#include <algorithm>
#include <array>

#include "base/ip_addr.h"
#include "base/strings.h"

namespace trelm::gateway {
namespace {

bool isPrivateV4(const base::IPAddr& addr) {
  static const std::array<base::IPPrefix, 3> privateV4 = {
      *base::ParsePrefix("10.0.0.0/8"), *base::ParsePrefix("172.16.0.0/12"),
      *base::ParsePrefix("192.168.0.0/16")};
  return std::ranges::any_of(privateV4, [&](const auto& p) { return p.Contains(addr); });
}

}  // namespace

std::vector<std::string> SelectLANCIDRs(const std::vector<IfaceCIDR>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    if (!candidate.Name.starts_with("br-")) continue;
    auto prefix = base::ParsePrefix(base::TrimSpace(candidate.CIDR));
    if (!prefix || !prefix->Addr().Is4() || !isPrivateV4(prefix->Addr())) continue;
    std::string network = prefix->Masked().String();
    if (std::ranges::find(out, network) == out.end()) out.push_back(std::move(network));
  }
  return out;
}

}  // namespace trelm::gateway
