/*
 * Carries the detected tenants through the DNS wiring as a std::any and turns them back into
 * split-DNS routes.
 */
#include "supervisor/guard/overlay_dns.h"

#include "supervisor/guard/overlay_host.h"

namespace trelm::supervisor {

std::any DetectOverlaysForDNS() { return DetectOverlayTenants(); }

std::vector<overlay::Tenant> PresentTenants(const std::any& kept) {
  // The pointer form yields null instead of throwing when kept is empty or holds another type.
  const auto* tenants = std::any_cast<std::vector<overlay::Tenant>>(&kept);
  return tenants != nullptr ? *tenants : std::vector<overlay::Tenant>{};
}

std::vector<OverlaySplitRoute> OverlaySplitRoutesForDNS(const std::any& kept) {
  std::vector<OverlaySplitRoute> out;
  for (const auto& route : overlay::SplitRoutes(PresentTenants(kept))) {
    out.push_back({.Suffix = route.Suffix, .Resolver = route.Resolver});
  }
  return out;
}

}  // namespace trelm::supervisor
