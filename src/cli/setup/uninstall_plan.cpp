/*
 * Builds the uninstall as plain data and judges the Guardian's state; nothing here runs a command
 * or deletes a file. The guard's entries come first, then those of the unified layout, then those
 * of the console user. bootoutTargets later reads its targets back out of the same commands, so a
 * job added to the plan is waited for too.
 */
#include "cli/setup/uninstall_plan.h"

#include <fmt/format.h>

#include "cli/guardian/menu_reload.h"

namespace trelm::cli {

darwinUninstallPlan buildDarwinUninstallPlan(int consoleUID, std::string_view consoleHome,
                                             bool unifiedLayout) {
  darwinUninstallPlan plan;
  plan.LaunchctlCommands.push_back({"launchctl", "bootout", "system/com.orvane.trelm.guard"});
  plan.RemovePaths = {
      "/Library/LaunchDaemons/com.orvane.trelm.guard.plist",
      "/usr/local/bin/trelm",
      "/var/lib/trelm/core-process.json",
      "/var/lib/trelm/guardian-state.json",
      "/var/lib/trelm/upgrade-intent.json",
      "/var/lib/trelm/maintenance-hold.json",
      "/var/lib/trelm/throughput-history.json",
  };
  // /var/lib/trelm stays while five files in it go, which is why RemovePaths names them one by one
  // and never the folder.
  plan.KeepPaths = {"/etc/trelm", "/var/lib/trelm"};
  if (unifiedLayout) {
    plan.LaunchctlCommands.push_back({"launchctl", "bootout", "system/com.orvane.trelm.helper"});
    for (const char* path :
         {"/Library/Application Support/trelm/runtime", "/Applications/Trelm.app",
          "/Library/LaunchDaemons/com.orvane.trelm.helper.plist",
          "/Library/Application Support/trelm/helper"}) {
      plan.RemovePaths.emplace_back(path);
    }
  }
  // The uid names the launchd domain and the home locates the plists, so uid 501 with an empty
  // home adds neither.
  if (consoleUID > 0 && !consoleHome.empty()) {
    plan.LaunchctlCommands.push_back(
        {"launchctl", "bootout", fmt::format("gui/{}/{}", consoleUID, kMenuLabel)});
    const std::string agents = fmt::format("{}/Library/LaunchAgents/", consoleHome);
    plan.RemovePaths.push_back(agents + "com.orvane.trelm.menu.plist");
    plan.RemovePaths.push_back(agents + "com.legacy.trelm.menu.plist");
  }
  return plan;
}

std::vector<std::string> bootoutTargets(const darwinUninstallPlan& plan) {
  std::vector<std::string> targets;
  for (const auto& words : plan.LaunchctlCommands) {
    // The size is tested first because words[1] and words[2] are read after it.
    if (words.size() >= 3 && words[1] == "bootout") targets.push_back(words[2]);
  }
  return targets;
}

uninstallGate uninstallGateFor(const std::optional<std::string>& protectionState) {
  if (!protectionState) return uninstallGate::kTeardownFirst;
  const std::string& state = *protectionState;
  if (state == "starting" || state == "protected" || state == "blocked" ||
      state == "recovering") {
    return uninstallGate::kRefuse;
  }
  if (state == "off") return uninstallGate::kProceed;
  // A state outside the lists above, such as "needs_attention" or an empty text, is handled like
  // no answer.
  return uninstallGate::kTeardownFirst;
}

}  // namespace trelm::cli
