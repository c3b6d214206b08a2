/*
 * Turns the counters of a snapshot into what users are shown: which rules keep failing, what share
 * was proxied, and whether UDP deserves a notice. UDPNotice fills in the template that
 * UDPNoticeTemplate picks from the sums of UDPStats, while FailingRules filters and sorts a copy
 * of the rules. The JSON functions write the counters as stored, without these derived views.
 * Nothing here changes the snapshot.
 */
#include "stats/snapshot.h"

#include <algorithm>
#include <string_view>

namespace trelm::stats {

namespace {

// ReplaceAll fills the placeholders, not a format library, so they must be spelled exactly as
// UDPNotice searches for them.
constexpr std::string_view kFastLaneUnused =
    "the UDP fast lane is not in use: {0} of {1} fell back to the main transport (that UDP "
    "server is unhealthy)";
constexpr std::string_view kUDPDialsFailing = "a lot of UDP dials are failing: {0} of {1}";

bool RuleWorthReporting(const RuleOutcome& outcome) {
  // Attempts is tested before the division, so a rule with 5 failures and 0 attempts is left out.
  return !outcome.Rule.empty() && outcome.Failures >= kRuleReportMinFailures &&
         outcome.Attempts > 0 &&
         static_cast<double>(outcome.Failures) / static_cast<double>(outcome.Attempts) >= 0.5;
}

// At least half of at least five.
bool Dominates(std::int64_t part, std::int64_t whole) {
  // 5 of 10 passes, 5 of 11 (about 0.45) does not, and 4 of 4 fails on the count alone.
  return part >= 5 && static_cast<double>(part) / static_cast<double>(whole) >= 0.5;
}

void ReplaceAll(std::string& text, std::string_view placeholder, std::int64_t number) {
  const std::string digits = std::to_string(number);
  // The search resumes behind the digits just written, so inserted text is not scanned again.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + digits.size())) {
    text.replace(at, placeholder.size(), digits);
  }
}

}  // namespace

std::vector<RuleOutcome> Snapshot::FailingRules() const {
  std::vector<RuleOutcome> failing;
  std::copy_if(Rules.begin(), Rules.end(), std::back_inserter(failing), RuleWorthReporting);
  // Ties keep one order on every run, so the doctor and the status text list them alike.
  std::sort(failing.begin(), failing.end(), [](const RuleOutcome& a, const RuleOutcome& b) {
    if (a.Failures != b.Failures) return a.Failures > b.Failures;
    if (a.Source != b.Source) return a.Source < b.Source;
    return a.Rule < b.Rule;
  });
  return failing;
}

double Snapshot::ProxyRatio() const {
  const std::int64_t decided = Proxy + Direct;
  if (decided == 0) return 0;
  return static_cast<double>(Proxy) / static_cast<double>(decided);
}

UDPOutcome Snapshot::UDPStats() const {
  UDPOutcome udp;
  for (const RuleOutcome& outcome : Rules) {
    std::int64_t* lane = nullptr;
    if (outcome.Source == "udp_proxy") {
      lane = &udp.Dedicated;
    } else if (outcome.Source == "udp_proxy_fallback") {
      lane = &udp.Fallback;
    } else if (outcome.Source == "udp_direct_realtime") {
      lane = &udp.DirectRealtime;
    } else {
      // Skipping here also keeps the failures of other sources out of udp.Failures.
      continue;
    }
    *lane += outcome.Attempts;
    udp.Failures += outcome.Failures;
  }
  return udp;
}

UDPNoticeParts Snapshot::UDPNoticeTemplate() const {
  const UDPOutcome udp = UDPStats();
  const std::int64_t total = udp.Dedicated + udp.Fallback + udp.DirectRealtime;
  if (total <= 0) return {};
  const std::int64_t main_or_dedicated = udp.Fallback + udp.Dedicated;
  // Direct realtime flows are left out of this whole, since they would dilute the share: 5
  // fallback, 5 dedicated and 20 direct still count as 5 of 10. This check comes first, so when
  // UDP dials are failing as well, the fallback notice wins.
  if (Dominates(udp.Fallback, main_or_dedicated)) {
    return {std::string(kFastLaneUnused), udp.Fallback, main_or_dedicated};
  }
  if (Dominates(udp.Failures, total)) {
    return {std::string(kUDPDialsFailing), udp.Failures, total};
  }
  return {};
}

std::string Snapshot::UDPNotice() const {
  UDPNoticeParts parts = UDPNoticeTemplate();
  // With no notice the template is empty, nothing is found to replace, and the result stays empty.
  ReplaceAll(parts.Template, "{0}", parts.First);
  ReplaceAll(parts.Template, "{1}", parts.Second);
  return parts.Template;
}

void AddSnapshotFields(base::json::Object& object, const Snapshot& snapshot) {
  base::json::Array rules;
  for (const RuleOutcome& outcome : snapshot.Rules) rules.emplace_back(ToJson(outcome));
  object.Add("active", snapshot.Active);
  object.Add("proxy", snapshot.Proxy);
  object.Add("direct", snapshot.Direct);
  object.Add("blocked", snapshot.Blocked);
  object.Add("udp_blocked", snapshot.UDPBlocked);
  object.Add("direct_failed", snapshot.DirectFailed);
  object.Add("proxy_failed", snapshot.ProxyFailed);
  object.AddOmitEmpty("rules", std::move(rules));
  object.Add("bytes_up", snapshot.BytesUp);
  object.Add("bytes_down", snapshot.BytesDown);
}

base::json::Object ToJson(const Snapshot& snapshot) {
  base::json::Object object;
  AddSnapshotFields(object, snapshot);
  return object;
}

}  // namespace trelm::stats
