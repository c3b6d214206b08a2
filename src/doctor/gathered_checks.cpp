/*
 * Builds a client report from checks that were already made, adding lines for the bypass routes
 * and the control socket. JudgeGatheredChecks appends them in a fixed order, then makes one pass
 * that drops hints from ok lines and works out the totals.
 */
#include "doctor/gathered_checks.h"

#include <algorithm>
#include <string>

#include "base/strings.h"

namespace trelm::doctor {

// The error is tested first, so the other fields count only after a successful read. This overload
// fails on stale routes, where the one taking desired_off warns.
Check BypassRoutesCheck(const BypassRoutesFact& fact) {
  if (!fact.Err.empty()) {
    return Line("bypass_routes", kWarn, Say("bypass routes not checked: {0}", fact.Err), std::nullopt);
  }
  if (!fact.Stale.empty()) {
    return Line("bypass_routes", kFail,
                Say("bypass routes off today's gateway {0}: {1}", fact.Gateway, base::JoinStrings(fact.Stale, ", ")),
                std::nullopt);
  }
  return Line("bypass_routes", kOK,
              Say("{0} bypass routes via {1}", std::to_string(fact.Count), fact.Gateway.empty() ? "-" : fact.Gateway),
              std::nullopt);
}

namespace {

Check CoreSocketCheck(const Facts& facts) {
  if (facts.StatusSocketErr.empty()) return Line("core_socket", kOK, Say("the Core's control socket answers"), std::nullopt);
  return Line("core_socket", kFail, Say("the Core's control socket: {0}", facts.StatusSocketErr), std::nullopt);
}

}  // namespace

Report JudgeGatheredChecks(const Facts& facts) {
  Report report{.Ok = true, .NotChecked = 0, .Kind = "client", .Version = facts.Version, .SecretsRedacted = true,
                .ChangesSystem = false, .ChangesNetwork = false, .RequiresRoot = false, .Checks = {}};
  if (facts.Probe) report.Checks.push_back(*facts.Probe);
  if (facts.BypassRoutes) report.Checks.push_back(BypassRoutesCheck(*facts.BypassRoutes));
  report.Checks.push_back(CoreSocketCheck(facts));
  report.Checks.insert(report.Checks.end(), facts.Service.begin(), facts.Service.end());
  report.Checks.insert(report.Checks.end(), facts.Platform.begin(), facts.Platform.end());
  // Runs after all lines are in, so gathered checks are counted too. Text and phrase hints are
  // both cleared, otherwise one would remain. Only a fail turns Ok false; warnings and unchecked
  // lines do not.
  for (Check& check : report.Checks) {
    if (check.Status == kOK) {
      check.Hint.clear();
      check.HintPhrase.reset();
    }
    if (check.Status == kFail) report.Ok = false;
    if (check.Status == kNotChecked) ++report.NotChecked;
  }
  return report;
}

}  // namespace trelm::doctor
