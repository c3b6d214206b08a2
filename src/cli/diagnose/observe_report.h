// `trelm observe`: the Core's status sampled over a short window, judged for one scenario.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_value.h"
#include "cli/shared/parser.h"
#include "doctor/check.h"
#include "stats/report.h"

namespace trelm::cli {

struct observeReport {
  bool OK = false;
  std::string Kind = "observe";
  std::string Version;
  bool SecretsRedacted = true;
  bool ChangesSystem = false;
  bool ChangesNetwork = false;
  bool RequiresRoot = false;
  std::string Risk;
  std::string Scenario;
  std::int64_t DurationMS = 0;
  std::int64_t Samples = 0;
  std::optional<stats::Report> Start;
  std::optional<stats::Report> End;
  stats::Snapshot Delta;
  std::vector<doctor::Check> Checks;
  std::vector<std::string> TestSteps;
  std::vector<std::string> Evidence;
  std::vector<std::string> Recommendations;
  std::string Error;
  std::string Hint;
};

// The window length and the tick period actually used: a window of zero or less is 30 s,
// an interval of zero or less 2 s, and the period never exceeds the window.
struct observeTiming {
  base::Duration window;
  base::Duration period;
};
observeTiming observeTimingFor(base::Duration window, base::Duration interval);

// "video" or "realtime" when the text, trimmed and lower-cased, is one of them; else "general".
std::string normalizeObserveScenario(std::string_view scenario);
std::vector<std::string> observeTestSteps(std::string_view scenario, base::Duration window);
// Levels stay levels; counters are End minus Start, never below zero (a restarted Core).
stats::Snapshot snapshotDelta(const stats::Snapshot& start, const stats::Snapshot& end);

observeReport assessObserveWindow(const std::vector<stats::Report>& samples, base::Duration window,
                                  std::string_view scenario);
observeReport observeErrorReport(base::Duration window, std::string_view scenario,
                                 const base::Error& error);

using observeReader = std::function<base::Result<stats::Report>(const base::Context&)>;
// Samples at every tick and once more at the end of the window; a failed first read gives
// the error report, later failed reads are skipped.
observeReport collectObserve(const base::Context& ctx, base::Duration window,
                             base::Duration interval, std::string_view scenario,
                             const observeReader& read);

base::json::Object ToJson(const observeReport& report);
void renderObserveText(std::ostream& out, const observeReport& report);

base::Status observeAction(Invocation& inv);

}  // namespace trelm::cli
