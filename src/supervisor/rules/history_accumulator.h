// The run's rule history accumulator: each flush adds the counters' growth since the last
// successful flush to "rule-history.json" and keeps what it wrote for the status report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "stats/counters.h"
#include "stats/report.h"
#include "supervisor/rules/rule_history.h"

namespace trelm::supervisor {

// Every rule pattern and egress name the user has now; an entry of the history whose rule
// is not among them is dropped at the next flush.
using CurrentRulesFunc = std::function<std::set<std::string>()>;

class ruleHistoryAccumulator {
 public:
  // `created_at` is the start of the first flush's run time (the Core's start).
  ruleHistoryAccumulator(std::string path, std::shared_ptr<const stats::Counters> counters,
                         std::string version, CurrentRulesFunc current_rules,
                         base::Clock& clock, base::TimePoint created_at);
  ruleHistoryAccumulator(const ruleHistoryAccumulator&) = delete;
  ruleHistoryAccumulator& operator=(const ruleHistoryAccumulator&) = delete;

  // Reads the file, adds the growth, drops removed rules and writes it back. Only the
  // written history moves the accumulator forward: after a failed write, or a file that
  // could not be read just now (ErrRuleHistoryUnreadable; it is left as it is), the next
  // flush adds the same growth again. One caller at a time (the worker).
  base::Status flush();
  // What the last successful flush wrote, without failure kinds; none before it. Safe from
  // any thread.
  std::optional<stats::RuleHistorySnapshot> snapshot() const;

  const std::string& path() const { return path_; }

 private:
  // The file's history; the empty one and why, when the file does not decode; an error
  // when it could not be read just now.
  base::Result<ruleHistory> LoadOrRestart(std::string& problem) const;
  void Publish(const ruleHistory& written, std::string problem);

  const std::string path_;
  const std::shared_ptr<const stats::Counters> counters_;
  const std::string version_;
  const CurrentRulesFunc current_rules_;
  base::Clock& clock_;

  // The counters as of the last successful flush; touched only by flush().
  std::vector<ruleHistoryEntry> prev_rules_;
  std::int64_t prev_decisions_ = 0;
  base::TimePoint last_at_;

  mutable std::mutex mu_;  // guards published_ and load_err_
  std::optional<ruleHistory> published_;
  std::string load_err_;
};

}  // namespace trelm::supervisor
