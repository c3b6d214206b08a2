// The Core's status report: what the data plane is doing right now, as one JSON document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time_text.h"
#include "stats/rule_outcome.h"
#include "stats/snapshot.h"
#include "stats/warning.h"

namespace trelm::stats {

// Rule usage summed over the Core's runs.
struct RuleHistorySnapshot {
  std::vector<RuleOutcome> Rules;  // without failure kinds
  std::int64_t UptimeSeconds = 0;
  std::int64_t Decisions = 0;
  std::vector<std::string> Versions;
  bool Overflowed = false;  // some rule keys went untracked past the limit
  base::TimePoint UpdatedAt = base::ZeroTime();
  std::string SkipReason;  // why the stored history was unreadable and restarted

  bool operator==(const RuleHistorySnapshot&) const = default;
};

// The counters of the Snapshot stand at the report's own top level, and its views
// (FailingRules, ProxyRatio, UDPStats, UDPNotice...) work on the report's counters.
struct Report : Snapshot {
  std::optional<RuleHistorySnapshot> RuleHistory;  // absent until first written
  std::string Server;
  std::string TransportDigest;
  std::string SocksAddr;
  bool TunnelHealthy = false;
  std::int64_t LatencyMS = 0;
  std::vector<std::int64_t> LatencyRecentMS;  // oldest first
  std::int64_t LatencyRecentSpanS = 0;
  std::int64_t PeakBPS = 0;
  base::TimePoint PeakAt = base::ZeroTime();
  std::int64_t Restarts = 0;
  std::string Mode;
  std::string UDPMode;
  std::string UDPNote;
  std::string MutationState;
  std::string Transport;
  std::vector<std::string> Transports;
  std::string UDPTransport;
  std::vector<Warning> Warnings;
  std::string ConfigPath;

  bool operator==(const Report&) const = default;
};

// The sentence that explains a UDP mode.
std::string UDPNoteFor(std::string_view udp_mode);

// Times are written in the process's time zone with as many fraction digits as needed.
base::json::Object ToJson(const RuleHistorySnapshot& history);
base::json::Object ToJson(const Report& report);

// Reads a report leniently: unknown keys are ignored, missing keys leave the zero value.
base::Result<Report> ParseReport(std::string_view json_text);

}  // namespace trelm::stats
