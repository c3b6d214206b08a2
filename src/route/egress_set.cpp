/*
 * Builds an ordered list of named address blocks and answers an address with the first block that
 * holds it. One bad pair fails the whole build, so a partial set is never returned.
 */
#include "route/egress_set.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"

namespace trelm::route {

base::Result<EgressSet> NewEgressSet(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  EgressSet set;
  for (const auto& [raw_name, raw_cidr] : pairs) {
    const std::string_view name = base::TrimSpace(raw_name);
    const std::string_view cidr = base::TrimSpace(raw_cidr);
    if (name.empty()) {
      return base::Fail(base::Errorf("egress set: 网段 {} 没有出口名", base::Quote(cidr)));
    }
    auto prefix = base::ParsePrefix(cidr);
    if (!prefix) {
      return base::Fail(
          base::Errorf("egress set: {} 不是合法网段: {}", base::Quote(cidr), prefix.error()));
    }
    set.entries_.push_back({.prefix = prefix->Masked(), .name = std::string(name)});
  }
  return set;
}

std::optional<std::string> EgressSet::Lookup(const base::IPAddr& addr) const {
  if (!addr.IsValid()) return std::nullopt;
  const base::IPAddr plain = addr.WithZone("").Unmap();
  for (const Entry& entry : entries_) {
    if (entry.prefix.Contains(plain)) return entry.name;
  }
  return std::nullopt;
}

std::vector<std::string> EgressSet::Names() const {
  std::vector<std::string> names;
  for (const Entry& entry : entries_) {
    // The linear search keeps first-seen order, which a sorted or hashed set would lose.
    if (std::ranges::find(names, entry.name) == names.end()) names.push_back(entry.name);
  }
  return names;
}

}  // namespace trelm::route
