/*
 * Turns the update phase, the installed versions and the update log into what the menu shows: a
 * banner, a repair decision, a stage line and the latest download progress. The repair decision
 * uses the banner as its gate, so versions that differ during a switch are not reported as damage.
 * The functions keep no state and work only from their arguments.
 */
#include "core/state/update_phase.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "core/texts/localization.h"

namespace trelm::menu {

// A missing phase equals none of these names, so it gives no banner, just like a phase that is not
// listed.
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
  // Comparing with the first version is enough to find a disagreement: 1.2, 1.2 and 1.3 give true,
  // while a lone runtime version only meets itself and gives false. The list is not empty here
  // because the runtime version was checked above.
  return std::any_of(present.begin(), present.end(),
                     [&](const std::string& version) { return version != present.front(); });
}

}  // namespace trelm::menu

namespace trelm::menu {

std::string updateStageText(const std::optional<bool>& installing,
                            const std::optional<std::string>& progress,
                            std::int64_t elapsedSeconds) {
  // An empty optional equals neither true nor false, so it passes both tests and reaches the
  // wording that covers downloading and installing together. Download progress is left out once
  // installing has begun.
  if (installing == true) {
    return localized("Installing… the network pauses for a few seconds ({0}s)", {elapsedSeconds});
  }
  if (installing == false) {
    if (progress) return localized("Downloading — {0}", {*progress});
    return localized("Downloading… {0}s", {elapsedSeconds});
  }
  if (progress) return localized("Downloading and installing — {0}", {*progress});
  return localized("Downloading and installing… {0}s", {elapsedSeconds});
}

std::optional<std::string> lastDownloadProgressLine(const std::optional<std::string>& log) {
  if (!log) return std::nullopt;
  constexpr std::string_view kPrefix = "⏳ downloaded ";
  std::optional<std::string> last;
  // Later matches replace earlier ones, so "⏳ downloaded 10%" followed by "⏳ downloaded 40%" gives
  // "40%".
  for (const auto line : base::Split(*log, "\n")) {
    std::string_view trimmed = line;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    // A line with nothing after the prefix has lost its last space to the trimming and no longer
    // matches, so it cannot replace an earlier value.
    if (!trimmed.starts_with(kPrefix)) continue;
    std::string_view rest = trimmed.substr(kPrefix.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty()) last = std::string(rest);
  }
  return last;
}

}  // namespace trelm::menu
