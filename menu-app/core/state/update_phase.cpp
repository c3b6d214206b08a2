#include "core/state/update_phase.h"

#include <algorithm>
#include <vector>

#include "core/texts/localization.h"

namespace trelm::menu {

std::optional<std::string> updatingBanner(const std::optional<std::string>& phase) {
  if (phase == "prepared" || phase == "barrier_active" || phase == "activating" ||
      phase == "rolling_back") {
    return localized("Updating trelm…");
  }
  return std::nullopt;
}

bool repairActionNeeded(const std::optional<std::string>& bundleVersion,
                        const std::optional<std::string>& runtimeVersion,
                        const std::optional<std::string>& coreVersion,
                        const std::optional<std::string>& phase) {
  if (updatingBanner(phase) || !runtimeVersion) return false;
  std::vector<std::string> present;
  for (const auto* version : {&bundleVersion, &runtimeVersion, &coreVersion}) {
    if (*version) present.push_back(**version);
  }
  return std::any_of(present.begin(), present.end(),
                     [&](const std::string& version) { return version != present.front(); });
}

}  // namespace trelm::menu
