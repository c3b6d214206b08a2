// The judgement of one observation window: the checks, the risk and the advice.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/diagnose/observe_report.h"
#include "cli/shared/observe_bytes.h"
#include "cli/shared/report_risk.h"
#include "cli/shared/version.h"

namespace trelm::cli {
namespace {

constexpr auto kDefaultWindow = std::chrono::seconds(30);
constexpr auto kDefaultInterval = std::chrono::seconds(2);

// Fills in what the normal and the error report share. The scenario is normalized before the steps
// are chosen, because observeTestSteps compares it exactly.
observeReport startingReport(base::Duration window, std::string_view scenario) {
  observeReport report;
  report.Version = BuildVersion();
  report.Scenario = normalizeObserveScenario(scenario);
  report.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  report.TestSteps = observeTestSteps(report.Scenario, window);
  return report;
}

void addCheck(observeReport& report, std::string name, std::string status, std::string detail,
              std::string hint = {}) {
  report.Checks.push_back(doctor::Check{.Name = std::move(name),
                                        .Status = std::move(status),
                                        .Detail = std::move(detail),
                                        .Hint = std::move(hint)});
}

// Merges the new risk into the present one through maxRisk and does not overwrite it, so a later,
// milder finding does not hide an earlier one. The recommendation is added in either case.
void raise(observeReport& report, std::string_view risk, std::string recommendation) {
  report.Risk = maxRisk(report.Risk, risk);
  report.Recommendations.push_back(std::move(recommendation));
}

// A counter that went down means it began again, for instance after a restart, and counts as no
// growth: 500 then 20 gives 0, not -480. The byte counts are later cast to unsigned, where a
// negative value would turn into a huge one.
std::int64_t grown(std::int64_t start, std::int64_t end) { return end < start ? 0 : end - start; }

std::string allProxyAdvice(std::string_view scenario) {
  if (scenario == "video") {
    return "For China app/CDN video, all-proxy traffic often means the CDN may be exiting "
           "overseas; verify whether those domains should be direct in router/client rules.";
  }
  if (scenario == "realtime") {
    return "For realtime apps, all-proxy traffic is expected only when UDP relay is healthy; if "
           "media stutters, inspect UDP transport health and logs.";
  }
  return "For China-only apps or CDN video, verify whether their domains should be direct in "
         "router/client rules.";
}

// Judges the last sample alone, so a tunnel that failed during the window but recovered by its end
// is reported as ok.
void checkTunnel(observeReport& report, const stats::Report& end) {
  if (end.TunnelHealthy) {
    addCheck(report, "tunnel", "ok", fmt::format("healthy latency {}ms", end.LatencyMS));
    return;
  }
  addCheck(report, "tunnel", "fail", "tunnel unhealthy", "trelm logs --json");
  raise(report, "high", "Inspect trelm logs before changing routing or app rules.");
}

// Any new connection or byte counts as activity. UDP blocks alone do not: they appear in the
// evidence line, but do not stop the warning.
void checkActivity(observeReport& report, const stats::Snapshot& d) {
  const std::int64_t connections = d.Proxy + d.Direct + d.Blocked;
  if (connections != 0 || d.BytesUp != 0 || d.BytesDown != 0) {
    addCheck(report, "activity", "ok",
             fmt::format("connections +{}, traffic up +{} down +{}", connections,
                         observeBytes(static_cast<std::uint64_t>(d.BytesUp)),
                         observeBytes(static_cast<std::uint64_t>(d.BytesDown))));
    report.Evidence.push_back(fmt::format("delta proxy={} direct={} blocked={} udp_blocked={}",
                                          d.Proxy, d.Direct, d.Blocked, d.UDPBlocked));
    return;
  }
  addCheck(report, "activity", "warn", "no new connections or traffic observed",
           "reproduce the app issue while observe is running");
  raise(report, "medium",
        "Start the video/app action first, then run trelm observe for 30 seconds during the failure.");
}

// The two counts are judged separately, so one window can get both warnings and both
// recommendations. A count of zero still adds an ok check, so the reader sees it was looked at.
void checkBlocks(observeReport& report, const stats::Snapshot& d) {
  if (d.UDPBlocked > 0) {
    addCheck(report, "udp_blocks", "warn", fmt::format("{} UDP packets/connections blocked", d.UDPBlocked),
             "trelm realtime status; trelm logs --json");
    raise(report, "medium",
          "If video or meeting media is affected, check UDP relay health and trelm logs before "
          "changing split rules.");
  } else {
    addCheck(report, "udp_blocks", "ok", "0 new UDP blocks");
  }
  if (d.Blocked > 0) {
    addCheck(report, "blocked", "warn", fmt::format("{} new blocked connections", d.Blocked),
             "trelm logs --json");
    raise(report, "medium",
          "Blocked connections during reproduction usually mean fail-closed protection or an "
          "unsupported path; inspect logs.");
  } else {
    addCheck(report, "blocked", "ok", "0 new blocked connections");
  }
}

// The split is described, not judged: none of its branches touches the risk. With 12 proxied and 0
// direct the result is info plus advice, and with 12 and 3 it is ok.
void checkSplitShape(observeReport& report, const stats::Snapshot& d) {
  if (d.Proxy + d.Direct < 1) {
    addCheck(report, "split_shape", "info", "no routed proxy/direct decisions observed");
  } else if (d.Direct == 0) {
    addCheck(report, "split_shape", "info", "all observed routed connections went through proxy");
    // Added directly and not through raise, as all-proxy traffic can be what the user wants and
    // must not make the report fail.
    report.Recommendations.push_back(allProxyAdvice(report.Scenario));
  } else {
    addCheck(report, "split_shape", "ok", fmt::format("proxy {} direct {}", d.Proxy, d.Direct));
  }
}

}  // namespace

// Zero or negative values mean the defaults, 30 and 2 seconds. The period is then held to the
// window, so a window of 1 second with the default interval is sampled every second.
observeTiming observeTimingFor(base::Duration window, base::Duration interval) {
  if (window <= base::Duration::zero()) window = kDefaultWindow;
  if (interval <= base::Duration::zero()) interval = kDefaultInterval;
  return {.window = window, .period = std::min(interval, window)};
}

// Case and outer spaces do not matter, so " Video " gives "video". Anything unknown, or empty,
// becomes "general" and is not an error.
std::string normalizeObserveScenario(std::string_view scenario) {
  std::string text = base::ToLower(base::TrimSpace(scenario));
  if (text == "video" || text == "realtime") return text;
  return "general";
}

// Expects a normalized scenario: "Video" with a capital would get the general steps.
std::vector<std::string> observeTestSteps(std::string_view scenario, base::Duration window) {
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  // The cast drops fractions, so a window of 500 ms gives 0 and the text would ask the user to act
  // within 0 seconds. It names 30 instead.
  if (seconds == 0) seconds = 30;
  if (scenario == "video") {
    return {"Start trelm observe before reproducing the video issue.",
            fmt::format("Within the next {} seconds, open the affected app and try to play the "
                        "problematic video.",
                        seconds),
            "Keep the app on the failing screen until observe finishes.",
            "Review activity, udp_blocks, blocked, and split_shape checks."};
  }
  if (scenario == "realtime") {
    return {"Start trelm observe before joining or testing the call.",
            fmt::format("Within the next {} seconds, speak or send realtime media so UDP/QUIC "
                        "paths are exercised.",
                        seconds),
            "Keep the call active until observe finishes.", "Review udp_blocks, blocked, and traffic deltas."};
  }
  return {"Start trelm observe, then reproduce the problem during the observation window.",
          "Keep the affected app active until observe finishes.",
          "Review activity, blocked, udp_blocks, and split_shape checks."};
}

// The counters become growth over the window. Active is the number at this moment and not a
// running total, so the end value is taken as it is.
stats::Snapshot snapshotDelta(const stats::Snapshot& start, const stats::Snapshot& end) {
  return stats::Snapshot{.Active = end.Active,
                         .Proxy = grown(start.Proxy, end.Proxy),
                         .Direct = grown(start.Direct, end.Direct),
                         .Blocked = grown(start.Blocked, end.Blocked),
                         .UDPBlocked = grown(start.UDPBlocked, end.UDPBlocked),
                         .BytesUp = grown(start.BytesUp, end.BytesUp),
                         .BytesDown = grown(start.BytesDown, end.BytesDown)};
}

// Needs the samples in time order, since the first and last are taken as the window's start and
// end. A single sample is both, so its growth is zero and the activity check warns.
observeReport assessObserveWindow(const std::vector<stats::Report>& samples, base::Duration window,
                                  std::string_view scenario) {
  observeReport report = startingReport(window, scenario);
  // The risk must be set before the checks run, because raise builds on it.
  report.Risk = "low";
  report.Samples = static_cast<std::int64_t>(samples.size());
  // Without samples there is nothing to compare, so the report ends here with high risk and before
  // front and back, which must not be called on an empty vector.
  if (samples.empty()) {
    report.Risk = "high";
    addCheck(report, "samples", "fail", "no status samples", "trelm up");
    report.Recommendations.push_back("Start trelm and run observe while reproducing the problem.");
    return report;
  }
  report.Start = samples.front();
  report.End = samples.back();
  report.Delta = snapshotDelta(*report.Start, *report.End);
  checkTunnel(report, *report.End);
  checkActivity(report, report.Delta);
  checkBlocks(report, report.Delta);
  checkSplitShape(report, report.Delta);
  // Worked out last, when all checks have had their say. A single blocked connection makes the
  // risk medium and so OK false, even with a healthy tunnel.
  report.OK = report.Risk == "low";
  return report;
}

// Used when the status could not be fetched at all. The error text is put both in the report's own
// field and in a failed check, so a reader of either finds it.
observeReport observeErrorReport(base::Duration window, std::string_view scenario,
                                 const base::Error& error) {
  observeReport report = startingReport(window, scenario);
  report.Risk = "high";
  report.Hint = "trelm up; trelm logs --json";
  report.Error = error.message();
  addCheck(report, "status_socket", "fail", error.message(), "trelm up");
  report.Recommendations.push_back(
      "Start trelm, then reproduce the app issue while trelm observe is running.");
  return report;
}

}  // namespace trelm::cli
