// The overlay relay bypass at Core start and its background refresh: the mesh VPN's relay
// map fetched over verified TLS through the direct dialer, the other overlays' relay names
// resolved over DNS-over-HTTPS through the same dialer, and built-in lists when neither
// answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hostnet/dialer.h"
#include "overlay/tenant.h"
#include "supervisor/guard/relay_bypass.h"
#include "supervisor/lifecycle/workers.h"

namespace trelm::supervisor {

// Outside services this system relies on; tests point them at their own peers.
inline constexpr std::string_view kRelayMapURL = "https://login.tailscale.com/derpmap/default";
inline constexpr std::string_view kOverlayDoHURL = "https://1.1.1.1/dns-query";

inline constexpr std::chrono::seconds kRelayMapTimeout{3};
inline constexpr std::chrono::seconds kOverlayRelayResolveBudget{4};

struct OverlayBypassEndpoints {
  std::string relay_map_url = std::string(kRelayMapURL);
  std::string doh_url = std::string(kOverlayDoHURL);
  // Certificate authorities for both, a PEM file; empty trusts the system's store.
  std::string ca_file;
};

// Resolves relay host names in parallel (one task per name) under one 4 s budget of its own;
// failed names contribute nothing.
overlay::Resolve NewOverlayRelayResolver(std::shared_ptr<const hostnet::ContextDialer> direct,
                                         const OverlayBypassEndpoints& endpoints = {});

// The relay map's usable nodes followed by the coordination service's addresses. Errors:
// "could not fetch the DERP map: %w", "the DERP map returned %d", and the reader's refusals.
base::Result<std::vector<std::string>> TailscaleDERPBypassCIDRs(
    const base::Context& ctx, std::shared_ptr<const hostnet::ContextDialer> direct,
    const OverlayBypassEndpoints& endpoints = {});

// The relay map's answer, or the built-in relays and coordination addresses (logged).
std::vector<std::string> TailscaleBootstrapBypassCIDRs(
    const base::Context& ctx, std::shared_ptr<const hostnet::ContextDialer> direct,
    const OverlayBypassEndpoints& endpoints = {});

// The start's overlay relay bypass for the present tenants, without repeats.
std::vector<std::string> InitialOverlayBypass(const base::Context& ctx,
                                              std::shared_ptr<const hostnet::ContextDialer> direct,
                                              const std::vector<overlay::Tenant>& present,
                                              const OverlayBypassEndpoints& endpoints = {});

inline constexpr std::string_view kTailscaleBypassWorker = "tailscale-bypass";

// Seeds the source with the initial bypass of the present tenants, starts its refresh as the
// worker "tailscale-bypass" on ctx, and returns the source's current list as a function.
std::function<std::vector<std::string>()> StartTailscaleBypass(
    const base::Context& ctx, detail::workerRegistry& workers,
    std::shared_ptr<const hostnet::ContextDialer> direct,
    const std::vector<overlay::Tenant>& present, const OverlayBypassEndpoints& endpoints = {});

}  // namespace trelm::supervisor
