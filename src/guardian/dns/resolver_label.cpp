/*
 * Labels a resolver address for display by the kind of IP it holds, and builds the list-backed
 * predicate that callers can pass in for the country check.
 */
#include "guardian/dns/resolver_label.h"

#include <memory>

#include "base/host_port.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "route/cidr_set.h"

namespace trelm::guardian {

std::string ResolverLabel(std::string_view address, const ChinaPredicate& in_china) {
  const std::string_view trimmed = base::TrimSpace(address);
  if (trimmed.empty()) return "";
  std::string host(trimmed);
  // Without a port the split yields nothing and the whole trimmed text is tried as an IP.
  if (auto split = base::SplitHostPort(trimmed)) host = split->host;
  auto ip = base::ParseAddr(host);
  if (!ip) return std::string(trimmed);
  // The first match wins, so loopback and local addresses never reach the predicate.
  if (ip->IsLoopback()) return host + " (trelm)";
  if (ip->IsPrivate() || ip->IsLinkLocalUnicast()) return host + " (your router)";
  if (in_china && in_china(*ip)) return host + " 🇨🇳";
  return host;
}

const ChinaPredicate& chinaResolverPredicate() {
  // Built once, on first use.
  static const ChinaPredicate predicate = []() -> ChinaPredicate {
    const std::string_view list = embedded::ChinaCIDR4List();
    // A null predicate makes ResolverLabel skip the check.
    if (list.empty()) return nullptr;
    std::vector<std::string> lines;
    for (std::string_view line : base::Split(list, "\n")) lines.emplace_back(line);
    auto set = std::make_shared<const route::CIDRSet>(route::NewCIDRSet(lines));
    // Copies of the predicate share one set, which the captured pointer keeps alive.
    return [set](const base::IPAddr& addr) { return set->Contains(addr); };
  }();
  return predicate;
}

}  // namespace trelm::guardian
