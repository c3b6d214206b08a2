/*
 * Asks each source in Deps for its fact and folds the answer into True, False or Unknown. Observe
 * runs the steps in a fixed order, which is also the order of the recorded errors, and skips steps
 * whose items do not apply. DirectEgress and BarrierPresent reuse single steps without an
 * ObservedState, so they return the value and drop the error.
 */
#include "observe/observe.h"

#include <optional>

#include "base/ip_addr.h"

namespace trelm::observe {
namespace {

void Record(ObservedState& observed, std::string_view item, const base::Error& err) {
  observed.Errors.push_back({.Item = std::string(item), .Err = err.message()});
}

void ObserveCapture(const base::Context& ctx, const Deps& deps, ObservedState& observed) {
  // Both are needed: a route's interface says nothing without the TUN name to compare it with.
  if (!deps.TunName || !deps.LookupRoute) return;
  auto tun = deps.TunName();
  if (!tun) {
    // No Core, no TUN: an observed False. Nothing is recorded here, as ObserveCore records its own
    // failed read under core_socket.
    if (base::Is(tun.error(), ErrCoreAbsent)) {
      observed.CaptureOK = Tristate::False;
      return;
    }
    Record(observed, kItemCapture, tun.error());
    return;
  }
  // The Core answered but names no TUN, which settles the fact without a route lookup.
  if (tun->empty()) {
    observed.CaptureOK = Tristate::False;
    return;
  }
  for (std::string_view probe : kCaptureProbes) {
    auto route = deps.LookupRoute(ctx, probe, false);
    if (!route) {
      // CaptureOK stays unknown even if an earlier probe passed; CaptureInterface then still holds
      // the TUN name from that probe.
      Record(observed, kItemCapture, route.error());
      return;
    }
    if (route->Interface != *tun) {
      observed.CaptureOK = Tristate::False;
      observed.CaptureInterface = route->Interface;
      return;
    }
    observed.CaptureInterface = *tun;
  }
  observed.CaptureOK = Tristate::True;
}

Tristate ObserveBarrier(const base::Context& ctx, const Deps& deps, ObservedState* observed) {
  if (!deps.BarrierCIDRs || !deps.LookupRoute) return Tristate::Unknown;
  const barriercidr::Blocks blocks = deps.BarrierCIDRs();
  if (blocks.ipv4.empty()) return Tristate::Unknown;
  // Only the first IPv4 block is probed; its answer stands for the whole barrier.
  auto route = deps.LookupRoute(ctx, BarrierProbeAddress(blocks.ipv4.front()), false);
  if (!route) {
    if (observed != nullptr) Record(*observed, kItemBarrier, route.error());
    return Tristate::Unknown;
  }
  return tristate::FromBool(route->Reject);
}

Tristate ObserveDirectEgress(const base::Context& ctx, const Deps& deps, ObservedState* observed) {
  if (!deps.DirectEgress) return Tristate::Unknown;
  auto egress = deps.DirectEgress(ctx);
  if (!egress) {
    if (observed != nullptr) Record(*observed, kItemDirectEgress, egress.error());
    return Tristate::Unknown;
  }
  return *egress;
}

void ObserveDNS(const base::Context& ctx, const Deps& deps, ObservedState& observed) {
  if (!deps.InspectDNS) return;
  auto dns = deps.InspectDNS(ctx);
  if (!dns) {
    Record(observed, kItemDNS, dns.error());
    return;
  }
  observed.DNSManaged = tristate::FromBool(dns->Enabled);
  observed.DNSServers = dns->Servers;
}

void ObserveCore(const Deps& deps, ObservedState& observed) {
  if (!deps.FetchRuntime) return;
  auto runtime = deps.FetchRuntime();
  if (!runtime) {
    observed.CoreSocket = Tristate::False;
    // CoreSocket is False after any failed read, but the tunnel only when the Core is proven
    // absent: a Core that merely timed out may still have a healthy tunnel, so that stays unknown.
    if (base::Is(runtime.error(), ErrCoreAbsent)) observed.TunnelHealthy = Tristate::False;
    Record(observed, kItemCoreSocket, runtime.error());
    return;
  }
  observed.CoreSocket = Tristate::True;
  observed.TunnelHealthy = tristate::FromBool(runtime->TunnelHealthy);
}

// The address after `addr`, none past the end of its family.
std::optional<base::IPAddr> NextAddress(const base::IPAddr& addr) {
  if (addr.Is4()) {
    auto bytes = addr.As4();
    for (int i = 3; i >= 0; --i) {
      if (++bytes[i] != 0) return base::IPAddr::From4(bytes);
    }
    return std::nullopt;
  }
  auto bytes = addr.As16();
  for (int i = 15; i >= 0; --i) {
    if (++bytes[i] != 0) return base::IPAddr::From16(bytes);
  }
  return std::nullopt;
}

}  // namespace

std::string BarrierProbeAddress(std::string_view prefix_text) {
  auto parsed = base::ParsePrefix(prefix_text);
  // Unparsable text still yields something to probe: the part before the slash, or the whole text
  // if it has none.
  if (!parsed) return std::string(prefix_text.substr(0, prefix_text.find('/')));
  const base::IPPrefix prefix = parsed->Masked();
  const base::IPAddr network = prefix.Addr();
  if (network.Is4()) {
    auto well_known = base::ParseAddr("1.1.1.1");
    if (network.As4()[0] == 0 && well_known && prefix.Contains(*well_known)) return "1.1.1.1";
  }
  // A /32 or /128 has no second address, so its only one is probed.
  if (prefix.Bits() < network.BitLen()) {
    if (auto next = NextAddress(network); next && prefix.Contains(*next)) return next->String();
  }
  return network.String();
}

ObservedState Observe(const base::Context& ctx, const Deps& deps) {
  ObservedState observed;
  // Set before any step, because applies reads the list from observed.
  observed.NotApplicable = deps.NotApplicable;
  if (deps.Now) observed.ObservedAt = deps.Now();
  auto applies = [&](std::string_view item) { return !IsNotApplicable(observed, item); };
  if (applies(kItemCapture)) ObserveCapture(ctx, deps, observed);
  // This item gates the egress step too; direct_egress itself is not consulted here.
  if (applies(kItemBarrier)) {
    observed.BarrierPresent = ObserveBarrier(ctx, deps, &observed);
    observed.DirectEgressOK = ObserveDirectEgress(ctx, deps, &observed);
  }
  if (applies(kItemDNS)) ObserveDNS(ctx, deps, observed);
  // One read yields both facts, so it runs only when both items apply.
  if (applies(kItemCoreSocket) && applies(kItemTunnel)) ObserveCore(deps, observed);
  return observed;
}

Tristate DirectEgress(const base::Context& ctx, const Deps& deps) {
  for (const auto& item : deps.NotApplicable) {
    if (item == kItemDirectEgress) return Tristate::Unknown;
  }
  return ObserveDirectEgress(ctx, deps, nullptr);
}

Tristate BarrierPresent(const base::Context& ctx, const Deps& deps) { return ObserveBarrier(ctx, deps, nullptr); }

std::vector<std::string> NotApplicableForPlatform(std::string_view platform) {
  // Every fact has a source on macOS; elsewhere the barrier and the DNS takeover are the
  // platform's own and are not looked for here.
  if (platform == "darwin") return {};
  return {std::string(kItemBarrier), std::string(kItemDNS)};
}

}  // namespace trelm::observe
