/*
 * Reads two documents from the Core one after the other and folds them into a single record. The
 * report is required, while a failed read of the runtime state still gives a record. The folding
 * does no I/O, so it can be run on reports built by hand. Both rule lists pass through one mapping
 * of sources, which drops whatever is not a user rule and reduces four sources to two kinds.
 */
#include "guardian/daemon/core_runtime.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "coreapi/client.h"
#include "guardian/dns/resolver_label.h"

namespace trelm::guardian {
namespace {

// The kind a user rule's source gives, or "" for every other source.
std::string_view userRuleKind(std::string_view source) {
  if (source == "user_proxy" || source == "user_proxy_ip") return "proxy";
  if (source == "user_direct" || source == "user_direct_ip") return "direct";
  return "";
}

// The same test decides whether totals are added and fills RuleHistoryUsable, so a reader can tell
// a total of zero from one that is not known.
bool historyUsable(const stats::Report& report) {
  return report.RuleHistory && report.RuleHistory->SkipReason.empty() &&
         !report.RuleHistory->Overflowed;
}

// Appends a hit without counts when none matches. The reference points into the vector and a later
// append may invalidate it, so use it at once and do not keep it across calls.
guardianapi::RuleHit& hitFor(std::vector<guardianapi::RuleHit>& hits, std::string_view kind,
                             const std::string& rule) {
  auto found = std::ranges::find_if(hits, [&](const guardianapi::RuleHit& hit) {
    return hit.Kind == kind && hit.Rule == rule;
  });
  if (found != hits.end()) return *found;
  hits.push_back({.Kind = std::string(kind), .Rule = rule});
  return hits.back();
}

// Skips warnings that have the name but fail the test. The pointer refers into the report and must
// not outlive it; null means that none fits.
const stats::Warning* firstWarning(const stats::Report& report, std::string_view name,
                                   bool (*usable)(const stats::Warning&)) {
  for (const auto& warning : report.Warnings) {
    if (warning.Name == name && usable(warning)) return &warning;
  }
  return nullptr;
}

}  // namespace

std::vector<guardianapi::RuleHit> RuleHitsFrom(const stats::Report& report) {
  std::vector<guardianapi::RuleHit> hits;
  for (const auto& outcome : report.Rules) {
    const auto kind = userRuleKind(outcome.Source);
    if (kind.empty() || outcome.Rule.empty()) continue;
    hitFor(hits, kind, outcome.Rule).Attempts += outcome.Attempts;
  }
  // Runs after the current run's outcomes, so those keep the front places and a rule known only
  // from the history is appended behind them.
  if (historyUsable(report)) {
    for (const auto& outcome : report.RuleHistory->Rules) {
      const auto kind = userRuleKind(outcome.Source);
      if (kind.empty() || outcome.Rule.empty()) continue;
      hitFor(hits, kind, outcome.Rule).Total += outcome.Attempts;
    }
  }
  return hits;
}

std::vector<guardianapi::FailingRule> FailingRulesFrom(const stats::Report& report) {
  std::vector<guardianapi::FailingRule> failing;
  // Unlike the hits, entries are not merged here: one pattern listed under both user_proxy and
  // user_proxy_ip gives two entries.
  for (const auto& outcome : report.FailingRules()) {
    const auto kind = userRuleKind(outcome.Source);
    if (kind.empty()) continue;
    failing.push_back({.Kind = std::string(kind),
                       .Rule = outcome.Rule,
                       .Attempts = outcome.Attempts,
                       .Failures = outcome.Failures});
  }
  return failing;
}

guardianapi::CoreRuntime CoreRuntimeFrom(const stats::Report& report,
                                         const std::optional<coreapi::RuntimeState>& runtime) {
  guardianapi::CoreRuntime core{
      .Reachable = true,
      .TunnelHealthy = report.TunnelHealthy,
      .LatencyMS = report.LatencyMS,
      .LatencyRecentMS = report.LatencyRecentMS,
      .ProxyConns = report.Proxy,
      .DirectConns = report.Direct,
      .RuleHits = RuleHitsFrom(report),
      .RuleHistoryUsable = historyUsable(report),
      .BytesUp = report.BytesUp,
      .BytesDown = report.BytesDown,
      .Server = report.Server,
      .Transport = report.Transport,
      .UDPMode = report.UDPMode,
      .UDPTransport = report.UDPTransport,
      .FailingRules = FailingRulesFrom(report),
  };
  if (runtime) {
    core.RoutesInstalled = runtime->RoutesInstalled;
    core.DNSListening = runtime->DNSListening;
    core.UDPRequired = runtime->UDPRequired;
    core.UDPReady = runtime->UDPReady;
    core.DNSUpstream = ResolverLabel(runtime->DNSUpstream, chinaResolverPredicate());
  }
  if (const auto* bypassing = firstWarning(report, "connections_bypassing_trelm",
                                           [](const stats::Warning& w) { return !w.Apps.empty(); })) {
    core.BypassingApps = bypassing->Apps;
  }
  if (const auto* settling = firstWarning(report, "connections_settling_outside_trelm",
                                          [](const stats::Warning&) { return true; })) {
    core.SettlingConnections = settling->Count;
  }
  // Searched apart from the names above, because a warning may have Apps but no AppDetails; the
  // two lists may then come from different warnings.
  if (const auto* detailed = firstWarning(report, "connections_bypassing_trelm", [](const stats::Warning& w) {
        return !w.AppDetails.empty();
      })) {
    for (const auto& app : detailed->AppDetails) {
      core.BypassingAppDetails.push_back({.Name = app.Name,
                                          .Bundle = app.Bundle,
                                          .Connections = app.Connections,
                                          .OutsideSince = app.OutsideSince,
                                          .UID = app.UID});
    }
  }
  return core;
}

base::Result<guardianapi::CoreRuntime> FetchCoreRuntime(const base::Context& ctx,
                                                        const std::string& socket) {
  auto report = coreapi::FetchStatusReportContext(ctx, socket);
  if (!report) return base::Fail(report.error());
  // The 3 s start only once the report is in hand. The nearer deadline wins: with 1 s left in ctx
  // the read gets 1 s.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
  auto runtime = coreapi::FetchRuntimeStateContext(bounded, socket);
  cancel();
  return CoreRuntimeFrom(*report, runtime ? std::optional(*runtime) : std::nullopt);
}

}  // namespace trelm::guardian
