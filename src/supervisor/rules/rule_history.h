// The rule history file "rule-history.json": per-rule decision and failure counts summed
// over every Core run, so the rule review can judge rules over a long window although the
// live counters restart with each run. Pure pieces: the file's codec, the growth of the
// counters since the last flush, the merge of that growth, and the pruning of rules the
// user no longer has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time_text.h"
#include "stats/rule_outcome.h"

namespace trelm::supervisor {

inline constexpr std::string_view kRuleHistoryFile = "rule-history.json";
inline constexpr std::int64_t kRuleHistorySchema = 1;
// Far above what 256 tracked pairs per run and the user's own rules can fill; a larger file
// is treated as unreadable instead of being read whole into memory.
inline constexpr std::size_t kMaxRuleHistoryBytes = std::size_t{16} << 20;

// One (source, rule) pair with its summed counts; the same shape as a live rule outcome.
using ruleHistoryEntry = stats::RuleOutcome;

struct ruleHistory {
  std::int64_t SchemaVersion = kRuleHistorySchema;
  std::vector<ruleHistoryEntry> Entries;  // first-seen order
  std::int64_t UptimeSeconds = 0;
  std::int64_t Decisions = 0;
  std::vector<std::string> Versions;  // ascending by bytes, no duplicates
  std::int64_t TrackingLimit = 0;
  bool Overflowed = false;
  base::TimePoint UpdatedAt = base::ZeroTime();

  bool operator==(const ruleHistory&) const = default;
};

// The compact JSON text of the file (no final newline); "entries", "versions",
// "tracking_limit" and "overflowed" are left out when empty.
base::Result<std::string> encodeRuleHistory(const ruleHistory& history);
// The file's text read back; unknown keys are ignored, the schema is not checked here.
base::Result<ruleHistory> decodeRuleHistory(std::string_view text);

// A file that is there but could not be read just now (an I/O error, no free file
// descriptor, over kMaxRuleHistoryBytes): unlike an undecodable one it still holds the
// counts, so it must be neither treated as empty nor written over.
inline const base::Sentinel ErrRuleHistoryUnreadable{"the rule history file could not be read"};

// A missing file is an empty history. Otherwise "reading the rule history %s: %w" (marked
// ErrRuleHistoryUnreadable), "parsing the rule history %s: %w", or the schema message for
// a schema other than 1.
base::Result<ruleHistory> loadRuleHistory(const std::string& path);
// Writes the history with schema 1 through a temporary file and a rename (mode 0644, no
// flush); "encoding the rule history: %w" or the write's error.
base::Status saveRuleHistory(const std::string& path, ruleHistory history);

// The growth per pair from `previous` to `current` counter lists: the differences for a
// pair that only grew, the current entry whole for a new pair or one whose counts went
// down (the counters restarted); pairs that did not grow are left out.
std::vector<ruleHistoryEntry> ruleDeltas(const std::vector<ruleHistoryEntry>& previous,
                                         const std::vector<ruleHistoryEntry>& current);

// What one flush adds to the history.
struct ruleHistoryGrowth {
  std::vector<ruleHistoryEntry> rules;
  base::Duration run_time{0};  // added in whole seconds, truncated
  std::int64_t decisions = 0;
  std::string version;  // not added when empty
  std::int64_t tracking_limit = 0;
  bool overflowed = false;
};

ruleHistory mergeRuleHistory(const ruleHistoryGrowth& growth, const ruleHistory& previous,
                             base::TimePoint now);

// Drops every entry with a rule pattern that is not among `current` (both compared after
// trimming white space); entries without a pattern stay.
void dropRemovedRules(ruleHistory& history, const std::set<std::string>& current);

}  // namespace trelm::supervisor
