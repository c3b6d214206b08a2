// The answer of the explain route: where a connection to a destination would go now and
// why, for TCP and for UDP, with this run's and the rule history's counts for the rule that
// decides it. The target parser is shared with the command line's explain command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "dialer/explain.h"
#include "route/decision.h"
#include "stats/report.h"
#include "stats/rule_outcome.h"

namespace trelm::supervisor {

inline const base::Sentinel errEmptyExplainTarget{"explain target is required"};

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

struct SplitTarget {
  std::string host;
  std::uint16_t port = 0;
  bool found = false;
};

// "host:port" or "[v6]:port" (a bracketed host alone, or with a bad port, gets 443); a bare
// IPv6 address or a port that is not 1 to 5 digits within 1..65535 finds nothing.
SplitTarget splitHostPort(std::string_view text);

// The flow a target text stands for: an address, or a lower-cased domain without its
// trailing dot; port 443 unless the text gives one. errEmptyExplainTarget for blank text.
base::Result<route::Meta> ExplainTarget(std::string_view target);

ExplainPath explainPathOf(const dialer::Outcome& outcome, const stats::Report& report);
ExplainResponse buildExplainResponse(std::string_view target, const dialer::Outcome& tcp,
                                     const dialer::Outcome& udp, const stats::Report& report);

using ExplainFunc = std::function<dialer::Outcome(const route::Meta&)>;
using ReportFunc = std::function<stats::Report()>;

// The whole route: parse the target, explain it as TCP and as UDP, read the report (an
// empty one without `report`), build the reply. Fails only for a blank target.
base::Result<ExplainResponse> explainDestination(std::string_view target,
                                                 const ExplainFunc& explain,
                                                 const ReportFunc& report);

// Keys in the reply's order; "domain", "ip", "rule", "blocked_by", "egress", "run",
// "history", "history_window_seconds" and "history_versions" left out when empty.
base::json::Object ToJson(const ExplainPath& path);
base::json::Object ToJson(const ExplainResponse& response);
// The reply read back, leniently as the client reads it: unknown keys are ignored.
base::Result<ExplainResponse> ParseExplainResponse(std::string_view json_text);

}  // namespace trelm::supervisor
