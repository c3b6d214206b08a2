// `trelm panel`: opens the card panel, or one of its windows, through the desktop tray
// program of a Linux desktop. On macOS and Windows it only says where the same panel is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace trelm::cli {

inline const std::vector<std::string> panelWindows = {"rules", "servers", "apps", "checks",
                                                      "devices"};

struct panelDeps {
  std::string platform;  // "darwin", "linux" or "windows"
  unsigned euid = 0;
  // This program's own path; none when it cannot be told.
  std::function<std::optional<std::string>()> executable;
  std::function<std::optional<std::string>(const std::string&)> resolveSymlinks;
  std::function<std::optional<std::string>(const std::string&)> lookPath;
  std::function<bool(const std::string&)> isExecutable;
  std::function<base::Status(const std::string& path, const std::vector<std::string>& args)> launch;
};

panelDeps defaultPanelDeps(std::string platform);

base::Status runPanel(const std::vector<std::string>& args, const panelDeps& deps);

// Beside this program (its symlinks resolved first, then as it was started), else on PATH.
std::optional<std::string> findTrelmTray(const panelDeps& deps);

// Starts the tray program in a session of its own with its standard error in a temporary
// log; it failed when it exits with an error within `wait`, otherwise it is left running.
base::Status launchTrelmTray(const std::string& path, const std::vector<std::string>& args,
                             base::Duration wait);

}  // namespace trelm::cli
