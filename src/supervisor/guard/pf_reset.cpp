#include "supervisor/guard/pf_reset.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "pfreset/rules.h"
#include "route/cidr_set.h"

namespace trelm::supervisor {

PfResetDecision DecidePFReset(std::string_view mode) {
  if (mode.empty() || mode == "on") return PfResetDecision::kRun;
  if (mode == "dry-run") return PfResetDecision::kDryRun;
  return PfResetDecision::kSkip;
}

std::vector<base::IPPrefix> PfResetPrefixes(const std::vector<std::string>& server_bypass,
                                            const std::vector<std::string>& user_bypass) {
  std::vector<std::string> private_ranges(route::DefaultPrivateCIDRs.begin(),
                                          route::DefaultPrivateCIDRs.end());
  return pfreset::RoutedAround(private_ranges, server_bypass, user_bypass);
}

std::string PfResetDryRunLine(int count, std::string_view device, bool readable,
                              std::string_view rules) {
  return fmt::format(
      "pf reset dry-run: {} connection(s) would be reset on {} (socket table readable: {}) with "
      "these rules:\n{}",
      count, device, readable, rules);
}

std::string PfResetFailureLine(const pfreset::Outcome& outcome) {
  return fmt::format("pf reset: {} (initial {}, remaining {}, {})",
                     outcome.err ? outcome.err->message() : "<nil>", outcome.initial,
                     outcome.remaining, base::Round(outcome.elapsed, std::chrono::milliseconds(1)));
}

std::optional<std::string> StaleFlushLine(const pfreset::FlushStaleResult& result) {
  if (!result.found && !result.err) return std::nullopt;
  return fmt::format("pf reset: stale anchor flushed={} err={}", result.found,
                     result.err ? result.err->message() : "<nil>");
}

}  // namespace trelm::supervisor
