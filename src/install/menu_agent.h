// The console user's side of the unified install: the menu-bar application's login agent in
// "~/Library/LaunchAgents", the removal of the older agent and of a per-user copy of the
// application. Root works there relative to folders opened without following links, creates
// exclusively and renames and re-owns through descriptors, so a link the user plants never
// makes root write, chown or delete anything outside that user's home.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::install {

inline constexpr std::string_view kMenuAgentLabel = "com.orvane.trelm.menu";
inline constexpr std::string_view kMenuAgentPlist = "com.orvane.trelm.menu.plist";
inline constexpr std::string_view kLegacyMenuAgentPlist = "com.legacy.trelm.menu.plist";

std::string MenuAgentPlistText(std::string_view menu_executable, std::string_view log_dir);

struct consoleUser {
  // A clean absolute path.
  std::string home;
  int uid = 0;
  int gid = 0;
};

// Writes the agent for the application at `app_path` (an unchanged agent is left as it is)
// and removes the older agent. Folders it creates are given to the user; existing ones keep
// their owner.
base::Status writeMenuAgent(const consoleUser& user, const std::string& app_path);
// Removes "~/Applications/Trelm.app" when it is a real folder holding the menu application,
// other than `app_path`; anything else there (a link included) is left silently.
base::Result<bool> removeLegacyUserApp(const consoleUser& user, const std::string& app_path);

}  // namespace trelm::install
