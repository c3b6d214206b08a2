// Making sure the menu-bar application runs for the person at the console after root changed
// what its launch agent starts: the older agent retired, the agent started, kicked or booted
// out and in again, and the outcome verified, all within one time budget so a hanging launchd
// never holds the calling command.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::cli {

inline constexpr std::string_view kMenuLabel = "com.orvane.trelm.menu";
inline constexpr std::string_view kLegacyMenuLabel = "com.legacy.trelm.menu";
inline constexpr auto kMenuReloadBudget = std::chrono::seconds(20);

class menuLaunchdControl {
 public:
  virtual ~menuLaunchdControl() = default;
  virtual base::Result<bool> Loaded(const base::Context& ctx, const std::string& target) = 0;
  virtual base::Status Run(const base::Context& ctx, const std::vector<std::string>& args) = 0;
};

struct menuBootstrapDeps {
  std::function<base::Result<std::string>(int uid)> homeDir;
  std::function<base::Result<bool>(const std::string& path)> fileExists;
  // A missing file is success.
  std::function<base::Status(const std::string& path)> remove;
  menuLaunchdControl* control = nullptr;
};

// The console user of the output of `stat -f %u /dev/console`: an integer above 0.
base::Result<int> parseConsoleUID(std::string_view statOutput);

std::vector<std::string> menuBootstrapCommand(int uid, const std::string& plist);

std::vector<std::vector<std::string>> menuLaunchdCommands(int uid, bool currentLoaded,
                                                          bool legacyLoaded, bool forceReload,
                                                          const std::string& plist);

// The whole reload under kMenuReloadBudget of the context's clock.
base::Status ensureMacOSMenuReloaded(const base::Context& ctx, int uid, bool forceReload,
                                     const menuBootstrapDeps& deps);

}  // namespace trelm::cli
