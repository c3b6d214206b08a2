// The application step of the unified install: a bundle copied whole into a stage folder
// beside its destination, given to root and swapped in by one rename, so "/Applications"
// holds either the previous application or the complete new one. The stage shares the
// destination's folder because a rename never crosses file systems: staged anywhere else, the
// swap would work only where that folder and the destination happen to share one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/guardian_unit.h"

namespace trelm::install {

inline constexpr std::string_view kMenuBundleIdentifier = "com.orvane.trelm.menu";
inline constexpr std::string_view kAppStagePrefix = ".trelm-app-stage-";
inline constexpr std::string_view kAppInstallOld = ".Trelm.app.install-old";
// An Info.plist is a few kilobytes; a larger one is refused rather than read whole.
inline constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

using renameFunc = std::function<base::Status(const std::string& from, const std::string& to)>;

struct appBundleStep {
  std::string bundle;
  std::string destination;
  // The runtime root's parent, made with the destination's parent before anything is copied.
  std::string runtime_parent;
  changeOwnerFunc chown;
  renameFunc rename;
};

// The identifier of the first "<key>CFBundleIdentifier</key>", white space, "<string>…</string>"
// in the text, unchanged; nothing when there is none.
std::optional<std::string> bundleIdentifierIn(std::string_view plist);
// "读取 %s: %w" when unreadable (at most kMaxInfoPlistBytes), "%s 缺少 CFBundleIdentifier".
base::Result<std::string> readBundleIdentifier(const std::string& info_plist);

// Both paths resolved through links (a missing one compared as it is): "解析 %s: %w".
base::Result<bool> samePath(const std::string& a, const std::string& b);

// Copies everything under `source_fd` (the folder at `source_path`) into `destination_fd`,
// each file and folder flushed; a symbolic link anywhere is "拒绝复制符号链接: %s", a FIFO, a
// device or a socket is refused too.
base::Status copyBundleTree(int source_fd, const std::string& source_path, int destination_fd);

// Returns where the application now is.
base::Result<std::string> installAppBundle(const appBundleStep& step);

}  // namespace trelm::install
