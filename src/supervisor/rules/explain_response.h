// The reply of the explain route: where a connection to a destination would go and why,
// for TCP and for UDP, with the counts of the rule that decides it. Only base and stats
// types, so the control socket's client can read it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "stats/rule_outcome.h"

namespace trelm::supervisor {

struct ExplainPath {
  std::string Effective;  // "tunnel", "direct", "blocked", "via" or "unknown"
  std::string Decision;   // "direct", "proxy", "block", "need-resolve", "via" or "unknown"
  std::string Source;
  std::string Rule;       // the matching rule as written, or the egress name
  std::string BlockedBy;  // "killswitch", "udp_mode_block" or empty
  std::string Egress;
  std::optional<stats::RuleOutcome> Run;      // this run's counts for the same rule
  std::optional<stats::RuleOutcome> History;  // the rule history's counts for it

  bool operator==(const ExplainPath&) const = default;
};

struct ExplainResponse {
  std::string Target;  // exactly as the request gave it
  std::string Domain;
  std::string IP;
  bool FakeIPResolved = false;
  ExplainPath TCP;
  ExplainPath UDP;
  std::string TunnelHealth;        // "healthy", "unhealthy" or "unknown"
  std::string UDPTransportHealth;  // the same words for the separate UDP transport
  bool RouterMissing = false;
  std::int64_t HistoryWindowSeconds = 0;
  std::vector<std::string> HistoryVersions;
  bool HistoryOverflowed = false;

  bool operator==(const ExplainResponse&) const = default;
};

// Keys in the reply's order; "domain", "ip", "rule", "blocked_by", "egress", "run",
// "history", "history_window_seconds" and "history_versions" left out when empty.
base::json::Object ToJson(const ExplainPath& path);
base::json::Object ToJson(const ExplainResponse& response);
// The reply read back, leniently as the client reads it: unknown keys are ignored.
base::Result<ExplainResponse> ParseExplainResponse(std::string_view json_text);

}  // namespace trelm::supervisor
