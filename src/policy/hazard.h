// Direct rules under public hosting platforms. On object storage, CDN, serverless and
// static-site platforms anyone can create a subdomain, and a direct rule covers every
// subdomain of what it names, so a stranger's host could pull the user's traffic, and
// real address, outside the tunnel.
#pragma once

#include <string>
#include <string_view>

namespace trelm::policy {

inline constexpr std::string_view kHazardReason =
    "Anyone can register a subdomain on this platform, and a trelm direct rule covers every subdomain of what "
    "you write — so a stranger could make your real IP leave outside the tunnel.";
inline constexpr std::string_view kHazardSuggestion =
    "Naming the exact host you use narrows the exposure but does not remove it, because that rule still covers "
    "its subdomains. Add --force if you really control that host.";

struct DirectHazard {
  bool Hazard = false;
  std::string Reason;      // empty without a hazard
  std::string Suggestion;  // empty without a hazard

  bool operator==(const DirectHazard&) const = default;
};

// Whether the pattern (trimmed, lower-cased, one trailing dot and then a leading "*."
// dropped) equals or lies under one of the built-in platform suffixes.
DirectHazard DirectRuleHazard(std::string_view pattern);
bool DirectRisk(std::string_view domain);

}  // namespace trelm::policy
