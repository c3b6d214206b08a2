// The unified macOS install: a verified Trelm.app put in place as the whole installed system,
// the application in "/Applications", the main program as the runtime's current version, the
// launcher on the PATH, the Guardian's unit and the console user's login agent. Each step leaves
// a complete state and a second run converges; nothing of an earlier step is undone when a
// later one fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/app_bundle.h"
#include "install/guardian_unit.h"
#include "release/release.h"

namespace trelm::install {

inline constexpr std::string_view kAppDestination = "/Applications/Trelm.app";
inline constexpr std::string_view kDefaultConfigPath = "/etc/trelm/config.yaml";
// A launcher is a few megabytes; a larger file at its path is not one.
inline constexpr std::size_t kMaxBridgeBytes = 64 << 20;

using writeGuardianFunc =
    std::function<base::Status(std::string_view executable, std::string_view config_path)>;

struct UnifiedInstallOptions {
  std::string BundlePath;
  std::string AppDestination;
  std::string ConfigPath;
  std::string RuntimeRoot;
  std::string BridgePath;
  // Empty skips the per-user steps.
  std::string ConsoleHome;
  int ConsoleUID = 0;
  int ConsoleGID = 0;
  changeOwnerFunc Chown;
  writeGuardianFunc WriteGuardian;
  // How the application is swapped in; the system's rename unless a test fails it.
  renameFunc Rename;
};

struct UnifiedInstallResult {
  std::string Version;
  std::string AppPath;
  std::string RuntimeExecutable;
  bool BridgeReplaced = false;
  bool RemovedLegacyApp = false;
};

struct verifiedBundle {
  release::Info Info;
  std::string CLI;
  std::string Bridge;
};

UnifiedInstallOptions withDefaults(UnifiedInstallOptions options);
base::Result<verifiedBundle> loadVerifiedBundle(const std::string& bundle_path);
// Whether the launcher file was rewritten: an equal one keeps its owner and mode.
base::Result<bool> installBridge(const UnifiedInstallOptions& options, std::string_view bytes);

base::Result<UnifiedInstallResult> UnifiedInstall(UnifiedInstallOptions options);

}  // namespace trelm::install
