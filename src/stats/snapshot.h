// The Core's counters copied at one moment, and the views of them that the status text,
// the doctor and the status report share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "stats/rule_outcome.h"

namespace trelm::stats {

// The UDP rule outcomes summed by how the flows were sent.
struct UDPOutcome {
  std::int64_t Dedicated = 0;       // "udp_proxy": over the dedicated UDP transport
  std::int64_t Fallback = 0;        // "udp_proxy_fallback": over the main transport instead
  std::int64_t DirectRealtime = 0;  // "udp_direct_realtime"
  std::int64_t Failures = 0;        // failures of all three

  bool operator==(const UDPOutcome&) const = default;
};

// An English notice template with "{0}" and "{1}" placeholders and the two numbers that
// fill them; an empty Template means there is nothing to say.
struct UDPNoticeParts {
  std::string Template;
  std::int64_t First = 0;
  std::int64_t Second = 0;

  bool operator==(const UDPNoticeParts&) const = default;
};

inline constexpr std::int64_t kRuleReportMinFailures = 5;

struct Snapshot {
  std::int64_t Active = 0;
  std::int64_t Proxy = 0;
  std::int64_t Direct = 0;
  std::int64_t Blocked = 0;
  std::int64_t UDPBlocked = 0;
  std::int64_t DirectFailed = 0;
  std::int64_t ProxyFailed = 0;
  std::vector<RuleOutcome> Rules;  // sorted by Source, then Rule; empty when none is tracked
  std::int64_t BytesUp = 0;
  std::int64_t BytesDown = 0;

  // Named rules that failed at least 5 times and on at least half of their attempts,
  // most failures first, then by source and rule.
  std::vector<RuleOutcome> FailingRules() const;
  // Proxy / (Proxy + Direct); 0 when nothing was decided.
  double ProxyRatio() const;
  UDPOutcome UDPStats() const;
  // The untranslated notice; translating callers use the template and its numbers.
  UDPNoticeParts UDPNoticeTemplate() const;
  // The notice with its numbers filled in; empty when there is none.
  std::string UDPNotice() const;

  bool operator==(const Snapshot&) const = default;
};

// Adds the snapshot's keys in order ("active", "proxy", "direct", "blocked",
// "udp_blocked", "direct_failed", "proxy_failed", "rules" unless empty, "bytes_up",
// "bytes_down"), so that a report embedding a snapshot writes them at its own top level.
void AddSnapshotFields(base::json::Object& object, const Snapshot& snapshot);
base::json::Object ToJson(const Snapshot& snapshot);

}  // namespace trelm::stats
