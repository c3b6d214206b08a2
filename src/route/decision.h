// The routing vocabulary: one flow's facts, the decision for it, and which rule set
// made that decision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ip_addr.h"

namespace trelm::route {

// One flow as the packet engine sees it. The router reads only Domain and IP.
struct Meta {
  std::string Domain;  // sniffed or fake-address name; may be empty
  base::IPAddr IP;     // destination; may be invalid
  uint16_t Port = 0;
  bool UDP = false;
  uint16_t SrcPort = 0;
};

// The router and the dialer yield Direct, Proxy and Via only; Block and NeedResolve
// complete the printed vocabulary.
enum class Decision : int { Direct = 0, Proxy = 1, Block = 2, NeedResolve = 3, Via = 4 };

// "direct", "proxy", "block", "need-resolve", "via"; any other value "unknown".
std::string_view String(Decision decision);

// Which rule set decided. SplitDNS and Server are set by the dialer, the rest by the
// router.
enum class Source : int {
  Default = 0,
  UserProxy = 1,
  UserDirect = 2,
  ChinaDomain = 3,
  UserProxyIP = 4,
  UserDirectIP = 5,
  Private = 6,
  ChinaCIDR = 7,
  SplitDNS = 8,
  UserEgress = 9,
  Server = 10,
  SharedProxy = 11,
  SharedDirect = 12,
  SharedProxyIP = 13,
  SharedDirectIP = 14,
};

// "default", "user_proxy", "user_direct", "china_domain", ...; any other value "default".
std::string_view String(Source source);

// A source that comes from the user's own rules (proxy, direct, their address forms,
// egress).
bool IsUserRule(Source source);
// A source that comes from the fleet's shared rules.
bool IsSharedRule(Source source);

struct Reason {
  route::Source Source = route::Source::Default;
  // The matching rule as written for a domain match, the egress name for
  // UserEgress, empty otherwise.
  std::string Rule;

  bool operator==(const Reason&) const = default;
};

}  // namespace trelm::route

template <>
struct fmt::formatter<trelm::route::Decision> : fmt::formatter<std::string_view> {
  auto format(trelm::route::Decision d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(trelm::route::String(d), ctx);
  }
};

template <>
struct fmt::formatter<trelm::route::Source> : fmt::formatter<std::string_view> {
  auto format(trelm::route::Source s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(trelm::route::String(s), ctx);
  }
};
