/*
 * Turns the traffic statistics of a running trelm into doctor checks. TrafficChecks drives the
 * rest: without a fact, or with an error in it, it returns a single not-checked line; otherwise it
 * starts with the totals and appends a check for each trouble it finds. The helpers judge one
 * subject each and build sentences from nested phrases, so that rule names and numbers stay
 * arguments.
 */
#include "doctor/traffic_checks.h"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

namespace trelm::doctor {
namespace {

// Applies when the report gives no time span. At the assumed 5 seconds per sample, 24 samples
// stand for 120 seconds, the same window that kSlowTunnelMinSpanS demands of a measured span.
constexpr std::size_t kSlowTunnelMinSamples = 24;
// Fewer samples are enough here because the time they cover is known and tested separately.
constexpr std::size_t kSlowTunnelMinSamplesSpanned = 5;
constexpr std::int64_t kSlowTunnelMinSpanS = 120;
constexpr std::int64_t kSlowTunnelMedianMS = 1500;
constexpr std::int64_t kSlowTunnelFailedPercent = 20;
constexpr std::int64_t kAssumedSecondsPerSample = 5;

// Serves as the hint of both the failing rules and the direct_egress check, so the two give the
// same advice when they appear together.
constexpr std::string_view kDirectDialerHint =
    "Not your rules: trelm's own direct dialer cannot get out, so every direct rule will fail. Reinstall the "
    "routes: trelm down && trelm up";
// BackgroundWorkerPhrases uses this wording and that of the hint below only if they render exactly
// to the text received. Changing a word here alone makes it fall back to the raw text.
constexpr std::string_view kStoppedWorkersDetail = "a background task stopped after an internal error: {0}";
constexpr std::string_view kStoppedWorkersHint =
    "turn protection off and on again to restart it (trelm down, then trelm up); the error and its stack are in "
    "the trelm log";

// What stops working while each background task of the Core is stopped, word for word as the
// Core's own table, so a rebuilt sentence renders exactly as the Core wrote it.
const std::map<std::string, std::string, std::less<>>& WorkerLossPhrases() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"mutation-engine", "switching servers does not work"},
      {"tailscale-bypass", "the Tailscale bypass stays on its fallback table"},
      {"transport-failover",
       "trelm no longer moves to the backup transport (traffic is still blocked, not leaked, when the tunnel is "
       "down)"},
      {"direct-egress-repair", "the direct route is no longer repaired"},
      {"rule-history", "rule usage is no longer counted"},
      {"server-bypass-refollow", "trelm no longer follows the server to a new IP address"},
      {"server-bypass-route-repair", "the route to the server is no longer repaired after sleep or a network change"},
      {"china-list-refresh", "the China list is no longer refreshed"},
      {"routes-ready-repair", "routes left half-installed are no longer repaired"},
      {"router-server-list", "changes to the router's server list no longer update LAN forwarding"},
  };
  return table;
}

// failures / attempts * 100 to the nearest whole number, an exact half to the even neighbour.
std::int64_t RoundedPercent(std::int64_t failures, std::int64_t attempts) {
  if (attempts <= 0) return 0;
  const std::int64_t scaled = failures * 100;
  std::int64_t quotient = scaled / attempts;
  // Comparing twice the remainder with the divisor keeps the rounding in integers. 1 of 8 gives 12
  // remainder 4, an exact half, and stays at the even 12; 3 of 8 gives 37 remainder 4 and goes up
  // to 38.
  const std::int64_t twice_remainder = (scaled % attempts) * 2;
  if (twice_remainder > attempts || (twice_remainder == attempts && quotient % 2 != 0)) ++quotient;
  return quotient;
}

// Each further item makes the list "{0}; {1}" of the list so far and the item.
PhraseArg JoinedBySemicolons(std::vector<PhraseArg> items) {
  // Needs at least one item, as front() of an empty vector is undefined; both callers make sure of
  // that before they build the list.
  PhraseArg list = std::move(items.front());
  for (std::size_t i = 1; i < items.size(); ++i) {
    list = PhraseArg::Of(Say("{0}; {1}", std::move(list), std::move(items[i])));
  }
  return list;
}

// Expects at least one failing rule. A rule with 3 failures in 8 attempts reads "3 of 8 failed
// (38%)".
Check FailingRulesCheck(const stats::Report& report, const std::vector<stats::RuleOutcome>& failing,
                        tristate::Tristate direct_egress) {
  std::vector<PhraseArg> entries;
  for (const stats::RuleOutcome& rule : failing) {
    entries.push_back(PhraseArg::Of(Say("{0}: {1} of {2} failed ({3}%)", rule.Rule, rule.Failures, rule.Attempts,
                          RoundedPercent(rule.Failures, rule.Attempts))));
  }
  return Line("traffic_failing_rules", kFail, Say("these rules are failing: {0}", JoinedBySemicolons(std::move(entries))),
              FailingRuleHint(report.ConfigPath, direct_egress));
}

// The median of the successful samples: the element at half their count, upper middle for an
// even count; 0 when every sample failed.
std::int64_t MedianOfSuccesses(const std::vector<std::int64_t>& samples) {
  std::vector<std::int64_t> ok;
  // A negative sample marks a failed check, so 0 ms still counts as a success.
  std::copy_if(samples.begin(), samples.end(), std::back_inserter(ok), [](std::int64_t ms) { return ms >= 0; });
  if (ok.empty()) return 0;
  std::sort(ok.begin(), ok.end());
  return ok[ok.size() / 2];
}

std::string Seconds(std::int64_t ms) { return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0); }

}  // namespace

// Failing rules outrank the UDP notice, so a report with both is a failure and not a warning.
std::string_view OutcomeStatus(const stats::Report& report) {
  if (!report.FailingRules().empty()) return kFail;
  if (!report.UDPNotice().empty()) return kWarn;
  return kOK;
}

// The lost direct route is tested first, because editing rules does not help when the dialer
// itself cannot get out. Only a definite False counts; any other state leads to advice about the
// config file.
Phrase FailingRuleHint(std::string_view config_path, tristate::Tristate direct_egress) {
  if (direct_egress == tristate::Tristate::False) return Say(std::string(kDirectDialerHint));
  if (!config_path.empty()) return Say("That path is dead; edit the rules in {0}, then trelm down && trelm up", config_path);
  return Say("That path is dead; edit the rules in the config file, then trelm down && trelm up");
}

// Starts with the received texts as raw phrases and replaces each with a structured one only when
// that renders to the same words. Detail and hint are decided separately, so one may be structured
// while the other stays raw.
std::pair<Phrase, Phrase> BackgroundWorkerPhrases(const stats::Warning& warning) {
  Phrase detail = Raw(warning.Detail);
  Phrase hint = Raw(warning.Hint);
  if (!warning.Workers.empty()) {
    std::vector<PhraseArg> entries;
    for (const std::string& name : warning.Workers) {
      const auto loss = WorkerLossPhrases().find(name);
      // A worker missing from the table is listed by name alone. The comparison below then decides
      // whether the rebuilt sentence still matches the one received.
      entries.push_back(loss != WorkerLossPhrases().end() ? PhraseArg::Of(Say("{0} ({1})", name, Say(loss->second)))
                                                          : PhraseArg::Of(name));
    }
    Phrase rebuilt = Say(std::string(kStoppedWorkersDetail), JoinedBySemicolons(std::move(entries)));
    if (rebuilt.String() == warning.Detail) detail = std::move(rebuilt);
  }
  if (Phrase fixed = Say(std::string(kStoppedWorkersHint)); fixed.String() == warning.Hint) hint = std::move(fixed);
  return {std::move(detail), std::move(hint)};
}

// Speaks up only for a healthy tunnel with enough samples, when at least 20 percent of them failed
// or the median success took 1500 ms or more.
std::optional<Check> SlowTunnelCheck(const stats::Report& report) {
  if (!report.TunnelHealthy) return std::nullopt;
  const std::vector<std::int64_t>& samples = report.LatencyRecentMS;
  const std::int64_t count = static_cast<std::int64_t>(samples.size());
  std::int64_t span = report.LatencyRecentSpanS;
  if (span > 0) {
    if (samples.size() < kSlowTunnelMinSamplesSpanned || span < kSlowTunnelMinSpanS) return std::nullopt;
  } else {
    if (samples.size() < kSlowTunnelMinSamples) return std::nullopt;
    // Estimates the missing span, which is needed for the minutes in the sentence.
    span = kAssumedSecondsPerSample * count;
  }
  const std::int64_t failed = std::count_if(samples.begin(), samples.end(), [](std::int64_t ms) { return ms < 0; });
  const std::int64_t median = MedianOfSuccesses(samples);
  // Multiplying both sides avoids a rounded division. Of 24 samples, 5 failures give 500 against
  // 480 and count, while 4 give 400 and do not.
  const bool failing = failed * 100 >= count * kSlowTunnelFailedPercent;
  // With no success at all the median is 0, which looks fast, but failing is then true and keeps
  // the check from being dropped.
  if (!failing && median < kSlowTunnelMedianMS) return std::nullopt;
  // Adding 59 rounds up to whole minutes: 120 seconds give 2, 121 give 3.
  Phrase window = Say("and {0} of {1} checks failed, over the last {2} minutes", failed, count, (span + 59) / 60);
  // When every check failed there is no round trip to quote, so the sentence leaves the time out.
  Phrase detail = failed == count
                      ? Say("the tunnel is up but slow: its health checks keep failing, {0}", std::move(window))
                      : Say("the tunnel is up but slow: a typical round trip to the server takes {0} s, {1}",
                            Seconds(median), std::move(window));
  return Line("tunnel_speed", kWarn, detail,
              Say("this is the server or the network between you and it, not this device; if it lasts, switch to "
                  "another server or check the server's own network"));
}

// The order of the blocks is the order of the checks. A missing fact and a failed query both end
// as not checked, since neither says whether traffic is good or bad.
std::vector<Check> TrafficChecks(const std::optional<TrafficFact>& fact) {
  if (!fact) {
    return {Line("traffic_outcomes", kNotChecked,
                 Say("This path did not collect traffic outcomes, so nothing below says anything about rule failures"),
                 {})};
  }
  if (!fact->Err.empty()) {
    return {Line("traffic_outcomes", kNotChecked, Say("Could not ask trelm (is it running?): {0}", fact->Err),
                 Say("trelm up"))};
  }
  const stats::Report& report = fact->Report;
  std::vector<Check> checks;
  checks.push_back(Line("traffic_outcomes", OutcomeStatus(report),
                        Say("direct {0} ({1} failed) · proxy {2} ({3} failed)", report.Direct, report.DirectFailed,
                            report.Proxy, report.ProxyFailed),
                        {}));
  if (const auto failing = report.FailingRules(); !failing.empty()) {
    checks.push_back(FailingRulesCheck(report, failing, fact->DirectEgress));
  }
  // Stands apart from the failing rules, so a lost direct route is reported even if no rule counts
  // as failing yet.
  if (fact->DirectEgress == tristate::Tristate::False) {
    checks.push_back(Line("direct_egress", kFail,
                          Say("trelm cannot reach the internet directly (its direct route is gone)"),
                          Say(std::string(kDirectDialerHint))));
  }
  if (const stats::UDPNoticeParts notice = report.UDPNoticeTemplate(); !notice.Template.empty()) {
    checks.push_back(Line("udp_traffic", kWarn, Say(notice.Template, notice.First, notice.Second), {}));
  }
  // Takes the first warning of this name; one warning can list several workers, which end up in
  // the same check.
  const auto stopped = std::find_if(report.Warnings.begin(), report.Warnings.end(),
                                    [](const stats::Warning& w) { return w.Name == "background_worker_stopped"; });
  if (stopped != report.Warnings.end()) {
    auto [detail, hint] = BackgroundWorkerPhrases(*stopped);
    checks.push_back(Line("background_workers", kWarn, detail, hint));
  }
  if (auto slow = SlowTunnelCheck(report)) checks.push_back(std::move(*slow));
  return checks;
}

}  // namespace trelm::doctor
