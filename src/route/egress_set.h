// Address blocks that go to a named SOCKS5 egress, in the order the rules list them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::route {

class EgressSet {
 public:
  struct Entry {
    base::IPPrefix prefix;  // masked
    std::string name;
  };

  EgressSet() = default;

  // The egress of the first entry, in insertion order, whose block contains the
  // address (no longest-prefix rule). An IPv4-mapped IPv6 address is looked up as
  // IPv4 and a zone is ignored; an invalid address matches nothing.
  std::optional<std::string> Lookup(const base::IPAddr& addr) const;
  // The distinct egress names in first-seen order.
  std::vector<std::string> Names() const;

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  friend base::Result<EgressSet> NewEgressSet(
      const std::vector<std::pair<std::string, std::string>>& pairs);

  std::vector<Entry> entries_;
};

// Pairs of (egress name, CIDR text), both trimmed. Fails on an empty name or a block
// that does not parse.
base::Result<EgressSet> NewEgressSet(
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace trelm::route
