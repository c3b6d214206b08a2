/*
 * Parses the lines once and answers each address with a linear scan in list order, so a miss tests
 * every prefix.
 */
#include "route/cidr_set.h"

#include <algorithm>

#include "base/strings.h"

namespace trelm::route {

CIDRSet NewCIDRSet(const std::vector<std::string>& lines) {
  CIDRSet set;
  for (const std::string& raw : lines) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // A line that does not parse leaves no trace in the result.
    if (auto prefix = base::ParsePrefix(line)) set.prefixes_.push_back(*prefix);
  }
  return set;
}

bool CIDRSet::Contains(const base::IPAddr& addr) const {
  return std::ranges::any_of(prefixes_,
                             [&](const base::IPPrefix& prefix) { return prefix.Contains(addr); });
}

// Returns a copy, so the answer stays valid after the set is gone.
std::optional<base::IPPrefix> CIDRSet::Match(const base::IPAddr& addr) const {
  auto found = std::ranges::find_if(prefixes_, [&](const base::IPPrefix& prefix) { return prefix.Contains(addr); });
  if (found == prefixes_.end()) return std::nullopt;
  return *found;
}

}  // namespace trelm::route
