// How often one rule of one rule set decided a connection, and how often that connection
// then failed, by kind of failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/json_value.h"

namespace trelm::stats {

struct RuleOutcome {
  std::string Source;  // the deciding rule set, e.g. "user_proxy", "udp_proxy_fallback"
  std::string Rule;    // empty when the set decided without a named rule
  std::int64_t Attempts = 0;
  std::int64_t Failures = 0;
  // Failure kind ("timeout", "refused", "dns_nxdomain", ...) to count; empty until the
  // first failure that has a kind.
  std::map<std::string, std::int64_t, std::less<>> FailureKinds;

  bool operator==(const RuleOutcome&) const = default;
};

// "source", "rule" unless empty, "attempts", "failures", "failure_kinds" (keys ascending)
// unless empty.
base::json::Object ToJson(const RuleOutcome& outcome);

}  // namespace trelm::stats
