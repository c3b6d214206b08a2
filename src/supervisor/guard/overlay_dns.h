// The DNS wiring's view of the overlay networks: it keeps the tenants present at start as an
// opaque value for the bypass preparation and asks for their split-DNS routes.
#pragma once

#include <any>
#include <vector>

#include "overlay/tenant.h"
#include "supervisor/dns/run_dns.h"

namespace trelm::supervisor {

// The tenants present now, as the DNS wiring keeps them (DNSPlatform::detect_overlays).
std::any DetectOverlaysForDNS();
// Their split-DNS routes, sorted by suffix (DNSPlatform::overlay_split_routes).
std::vector<OverlaySplitRoute> OverlaySplitRoutesForDNS(const std::any& kept);
// The tenants the DNS wiring kept; none when it kept nothing (or something else).
std::vector<overlay::Tenant> PresentTenants(const std::any& kept);

}  // namespace trelm::supervisor
