#include "supervisor/guard/pf_reset.h"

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

}  // namespace trelm::supervisor
