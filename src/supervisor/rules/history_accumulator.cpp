/*
 * Adds the counts of the current run to a history file that outlives it. A flush loads the file,
 * merges in what the counters gained, drops removed rules, saves, and only then moves its baseline
 * and publishes the result. The baseline belongs to the flushing thread alone, while the published
 * copy is shared under the mutex, so a status report does not wait for file work.
 */
#include "supervisor/rules/history_accumulator.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace trelm::supervisor {

// The baseline starts at zero, so the first flush also adds what the counters held before this
// object was made. The clock is kept by reference and must outlive it.
ruleHistoryAccumulator::ruleHistoryAccumulator(std::string path,
                                               std::shared_ptr<const stats::Counters> counters,
                                               std::string version,
                                               CurrentRulesFunc current_rules, base::Clock& clock,
                                               base::TimePoint created_at)
    : path_(std::move(path)),
      counters_(std::move(counters)),
      version_(std::move(version)),
      current_rules_(std::move(current_rules)),
      clock_(clock),
      last_at_(created_at) {}

// `problem` is written only when the history restarts, so the caller passes it in empty.
base::Result<ruleHistory> ruleHistoryAccumulator::LoadOrRestart(std::string& problem) const {
  auto loaded = loadRuleHistory(path_);
  if (loaded) return std::move(*loaded);
  // Starting empty would write over every count the file holds.
  if (base::Is(loaded.error(), ErrRuleHistoryUnreadable)) return base::Fail(loaded.error());
  problem = loaded.error().message();
  base::Log("the rule history could not be read; it is treated as empty and accumulation "
            "restarts: {}",
            problem);
  return ruleHistory{};
}

base::Status ruleHistoryAccumulator::flush() {
  const base::TimePoint now = clock_.Now();
  std::string problem;
  const auto previous = LoadOrRestart(problem);
  if (!previous) return base::Fail(previous.error());

  // Each total is read once, then used for the difference and later as the new baseline. Whatever
  // is counted while the flush runs falls into the next difference; reading the counters again at
  // the end would lose it.
  std::vector<ruleHistoryEntry> rules = counters_->Snapshot().Rules;
  const std::int64_t decisions = counters_->Decisions();
  // A wall clock set back while the Core ran must not take run time off the file.
  const base::Duration run_time = std::max(base::Duration{0}, now - last_at_);
  // With 5 decisions at the last successful flush and 8 now, 3 are added to what the file holds.
  ruleHistory merged = mergeRuleHistory(
      {
          .rules = ruleDeltas(prev_rules_, rules),
          .run_time = run_time,
          .decisions = decisions - prev_decisions_,
          .version = version_,
          .tracking_limit = counters_->TrackedRuleLimit(),
          .overflowed = counters_->RuleTrackingOverflowed(),
      },
      *previous, now);
  // Without a way to know the user's rules nothing is judged removed.
  if (current_rules_) dropRemovedRules(merged, current_rules_());
  if (auto saved = saveRuleHistory(path_, merged); !saved) return saved;

  // Moving the baseline before the save would lose the growth when the write fails, and not moving
  // it here would add the same growth twice.
  prev_rules_ = std::move(rules);
  prev_decisions_ = decisions;
  last_at_ = now;
  Publish(merged, std::move(problem));
  return base::Ok();
}

// The problem is replaced each time, so the next flush that loads the file well clears the old
// reason.
void ruleHistoryAccumulator::Publish(const ruleHistory& written, std::string problem) {
  std::lock_guard lock(mu_);
  published_ = written;
  load_err_ = std::move(problem);
}

std::optional<stats::RuleHistorySnapshot> ruleHistoryAccumulator::snapshot() const {
  std::lock_guard lock(mu_);
  if (!published_) return std::nullopt;
  stats::RuleHistorySnapshot out{
      .Rules = {},
      .UptimeSeconds = published_->UptimeSeconds,
      .Decisions = published_->Decisions,
      .Versions = published_->Versions,
      .Overflowed = published_->Overflowed,
      .UpdatedAt = published_->UpdatedAt,
      .SkipReason = load_err_,
  };
  out.Rules.reserve(published_->Entries.size());
  for (const ruleHistoryEntry& entry : published_->Entries) {
    out.Rules.push_back({.Source = entry.Source,
                         .Rule = entry.Rule,
                         .Attempts = entry.Attempts,
                         .Failures = entry.Failures,
                         .FailureKinds = {}});
  }
  return out;
}

}  // namespace trelm::supervisor
