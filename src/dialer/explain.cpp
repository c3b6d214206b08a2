/*
 * Works out what the dialer would do with a flow and returns the answer as an Outcome, without
 * dialing. Explain copies the flow's metadata, restores a domain from a fake IP where it can, then
 * takes the first branch that settles the flow: server address, missing router, TCP decision,
 * explicit UDP rule, and last the UDP mode. The String overloads turn the resulting enums into
 * text.
 */
#include "dialer/explain.h"

#include "dialer/dialer.h"
#include "dialer/udp_rules.h"

namespace trelm::dialer {
namespace {

// Unknown covers both a missing transport and one without a health callback, so neither is
// reported as unhealthy.
TunnelHealth HealthOf(const Transport* transport) {
  if (transport == nullptr || !transport->Healthy) return TunnelHealth::TunnelHealthUnknown;
  return transport->Healthy() ? TunnelHealth::TunnelHealthy : TunnelHealth::TunnelUnhealthy;
}

}  // namespace

std::string_view String(Effective effective) {
  switch (effective) {
    case Effective::EffectiveTunnel:
      return "tunnel";
    case Effective::EffectiveDirect:
      return "direct";
    case Effective::EffectiveBlocked:
      return "blocked";
    case Effective::EffectiveVia:
      return "via";
    default:
      return "unknown";
  }
}

std::string_view String(TunnelHealth health) {
  switch (health) {
    case TunnelHealth::TunnelHealthy:
      return "healthy";
    case TunnelHealth::TunnelUnhealthy:
      return "unhealthy";
    default:
      return "unknown";
  }
}

Outcome Dialer::Explain(const route::Meta& meta) const {
  // Router and transports are each loaded once, so every later step judges the same pair.
  const auto router = router_.Load();
  const auto pair = LoadTransports();
  const Transport& main = *pair->main;
  Outcome out;
  out.UDP = meta.UDP;
  out.IP = meta.IP;
  out.TunnelHealth = HealthOf(&main);
  out.UDPTransportHealth = HealthOf(pair->udp.get());
  route::Meta flow = meta;
  // Only the copy gains the domain, letting domain rules match; out.IP still shows the address the
  // caller asked about.
  if (flow.Domain.empty() && Fake) {
    if (auto domain = Fake->Domain(flow.IP)) {
      flow.Domain = std::move(*domain);
      out.FakeIPResolved = true;
    }
  }
  out.Domain = flow.Domain;

  auto blocked_unless = [&](bool killswitch, Effective otherwise) {
    if (killswitch) {
      out.Effective = Effective::EffectiveBlocked;
      out.BlockedBy = "killswitch";
    } else {
      out.Effective = otherwise;
    }
  };
  auto apply = [&](const route::Explanation& answer) {
    out.Decision = answer.decision;
    out.Reason = answer.reason;
    out.Source = std::string(route::String(answer.reason.Source));
    // An address rule is named by its prefix, as a domain rule is by its text.
    if (out.Reason.Rule.empty() && router && flow.IP.IsValid()) {
      out.AddressRule = router->AddressRuleText(answer.reason.Source, flow.IP);
    }
  };

  // Checked before the router, so a server address is direct even with no router loaded and
  // whatever the killswitch says.
  if (IsServerAddress(flow.IP)) {
    apply({route::Decision::Direct, {route::Source::Server, ""}});
    out.Effective = Effective::EffectiveDirect;
    return out;
  }
  if (!router) {
    out.RouterMissing = true;
    return out;
  }

  if (!flow.UDP) {
    apply(DecideTCP(*router, flow));
    switch (out.Decision) {
      case route::Decision::Direct:
        out.Effective = Effective::EffectiveDirect;
        break;
      case route::Decision::Proxy:
        blocked_unless(KillswitchBlocks(main), Effective::EffectiveTunnel);
        break;
      case route::Decision::Via:
        out.Effective = Effective::EffectiveVia;
        out.Egress = out.Reason.Rule;
        break;
      // BlockedBy stays unset here, which tells a block by decision from one by killswitch.
      default:
        out.Effective = Effective::EffectiveBlocked;
    }
    return out;
  }

  apply(router->Explain(flow));
  // An explicit rule outranks UDPMode; other UDP flows fall through to the mode below.
  if (detail::IsExplicitUDPRule(out.Reason.Source)) {
    if (out.Decision == route::Decision::Direct) {
      out.Effective = Effective::EffectiveDirect;
    } else if (out.Decision == route::Decision::Via) {
      out.Effective = Effective::EffectiveVia;
      out.Egress = out.Reason.Rule;
    } else {
      const Transport& transport = detail::PreferredUDPTransport(main, pair->udp.get());
      blocked_unless(KillswitchBlocks(transport), Effective::EffectiveTunnel);
    }
    return out;
  }
  if (UDPMode == "proxy") {
    // A UDP transport without a health callback counts as unusable here, though HealthOf reports
    // it as unknown. Example: udp set but unhealthy gives "udp_proxy_fallback", and the killswitch
    // is tested against main.
    const bool own = pair->udp && pair->udp->Healthy && pair->udp->Healthy();
    // Source now names the mode, while Decision and Reason keep the router's answer.
    out.Source = own ? "udp_proxy" : "udp_proxy_fallback";
    blocked_unless(KillswitchBlocks(own ? *pair->udp : main), Effective::EffectiveTunnel);
  } else if (UDPMode == "direct-realtime") {
    out.Source = "udp_direct_realtime";
    // The killswitch on main can block even this direct path.
    blocked_unless(KillswitchBlocks(main), Effective::EffectiveDirect);
  } else {
    // Any other mode value blocks.
    out.Source = "udp_block";
    out.Effective = Effective::EffectiveBlocked;
    out.BlockedBy = "udp_mode_block";
  }
  return out;
}

}  // namespace trelm::dialer
