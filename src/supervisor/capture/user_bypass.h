// The user's bypass entries (the configuration's `bypass`) become arguments of root `route`
// and pf commands, so they are read once, strictly, into canonical prefixes that the capture,
// the pf reset and the rebind all share.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::supervisor {

// Each entry must be an IPv4 or IPv6 address or prefix: a bare address becomes its host
// prefix, host bits are masked, an IPv4-mapped form is read as IPv4, empty and repeated
// entries are dropped. Anything else, and a prefix of length 0 or 1 (it would swallow the
// capture), refuses the whole list with an error naming the entry.
base::Result<std::vector<std::string>> ReadUserBypass(const std::vector<std::string>& entries);

}  // namespace trelm::supervisor
