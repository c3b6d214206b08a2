// One observation of the machine through a record of fact sources, so the same steps run over
// the live system and over any other source. No step aborts the observation: a failure is an
// unknown fact with its reason, a missing source an unknown fact without one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "barriercidr/barriercidr.h"
#include "base/context.h"
#include "base/error.h"
#include "observe/observed_state.h"

namespace trelm::observe {

// Carried by a failed runtime read that proves no Core serves (no control socket, or nothing
// listening on it): then nothing is captured and no tunnel is healthy, which is observed, not
// unknown.
inline const base::Sentinel ErrCoreAbsent{"no Core is serving its control socket"};

// One in each half of the IPv4 space.
inline constexpr std::string_view kCaptureProbes[] = {"1.1.1.1", "129.1.1.1"};

struct RouteResult {
  std::string Interface;
  bool Reject = false;  // the kernel answers with a blocking route
};

struct DNSResult {
  std::vector<std::string> Servers;
  bool Enabled = false;
};

struct RuntimeResult {
  bool TunnelHealthy = false;
};

// Every source may be absent.
struct Deps {
  std::function<base::Result<std::string>()> TunName;
  std::function<barriercidr::Blocks()> BarrierCIDRs;
  std::function<base::Result<RouteResult>(const base::Context&, std::string_view destination, bool ipv6)>
      LookupRoute;
  std::function<base::Result<DNSResult>(const base::Context&)> InspectDNS;
  std::function<base::Result<RuntimeResult>()> FetchRuntime;
  std::function<base::Result<Tristate>(const base::Context&)> DirectEgress;
  std::function<base::TimePoint()> Now;
  std::vector<std::string> NotApplicable;
};

// `ctx` bounds the route lookups, the DNS inspection and the direct-egress probe.
ObservedState Observe(const base::Context& ctx, const Deps& deps);

// Only the direct-egress fact: unknown without probing when "direct_egress" is not applicable.
Tristate DirectEgress(const base::Context& ctx, const Deps& deps);

// Only the barrier fact, as Observe finds it; unknown when it cannot be looked up.
Tristate BarrierPresent(const base::Context& ctx, const Deps& deps);

// The address whose route tells whether a barrier block stands: 1.1.1.1 for a block at the start
// of the IPv4 space that holds it, else the address after the block's network address, else
// the network address itself.
std::string BarrierProbeAddress(std::string_view prefix);

// The items a platform cannot have; none on macOS.
std::vector<std::string> NotApplicableForPlatform(std::string_view platform);

}  // namespace trelm::observe
