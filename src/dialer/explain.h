// What the dialer would do with a flow right now: the read-only answer of Explain.
#pragma once

#include <string>
#include <string_view>

#include "base/ip_addr.h"
#include "route/decision.h"

namespace trelm::dialer {

enum class Effective : int {
  EffectiveUnknown = 0,
  EffectiveTunnel = 1,
  EffectiveDirect = 2,
  EffectiveBlocked = 3,
  EffectiveVia = 4,
};
// "unknown", "tunnel", "direct", "blocked", "via"; any other value "unknown".
std::string_view String(Effective effective);

enum class TunnelHealth : int { TunnelHealthUnknown = 0, TunnelHealthy = 1, TunnelUnhealthy = 2 };
// "unknown", "healthy", "unhealthy"; any other value "unknown".
std::string_view String(TunnelHealth health);

struct Outcome {
  std::string Domain;
  base::IPAddr IP;
  bool UDP = false;
  // The domain came from the fake-address pool.
  bool FakeIPResolved = false;
  // What the rules alone say.
  route::Decision Decision = route::Decision::Direct;
  route::Reason Reason;
  // For an address rule, the prefix that holds the address (the counters know the rule set
  // alone, so Reason keeps its empty rule).
  std::string AddressRule;
  dialer::Effective Effective = Effective::EffectiveUnknown;
  // "killswitch", "udp_mode_block" or empty.
  std::string BlockedBy;
  std::string Source;
  // The egress name when Effective is via.
  std::string Egress;
  dialer::TunnelHealth TunnelHealth = TunnelHealth::TunnelHealthUnknown;
  dialer::TunnelHealth UDPTransportHealth = TunnelHealth::TunnelHealthUnknown;
  bool RouterMissing = false;
};

}  // namespace trelm::dialer
