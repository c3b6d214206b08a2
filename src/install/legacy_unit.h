// The launchd units of the older direct-Core daemon, which ran the data plane before the
// Guardian existed: whether one is installed or loaded, unloading them, and removing their
// property lists once neither is loaded.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/launchd_control.h"

namespace trelm::install {

inline constexpr std::array<std::string_view, 2> kLegacyCoreLabels{"com.orvane.trelm",
                                                                   "com.legacy.trelm"};
inline constexpr std::array<std::string_view, 2> kLegacyCorePlists{
    "/Library/LaunchDaemons/com.orvane.trelm.plist",
    "/Library/LaunchDaemons/com.legacy.trelm.plist"};

bool LegacyCoreInstalled();

// Each legacy label, in order, with whether launchd has it loaded.
base::Result<std::vector<std::pair<std::string, bool>>> loadedLegacyCoreLabels(
    const base::Context& ctx, guardianLaunchdControl& control);
base::Result<bool> LegacyCoreLoadedContext(const base::Context& ctx);
base::Result<bool> LegacyCoreLoaded();

base::Status bootoutLegacyCoreWithControl(const base::Context& ctx,
                                          guardianLaunchdControl& control);
base::Status BootoutLegacyCoreUnit(const base::Context& ctx);

using removeFunc = std::function<base::Status(const std::string& path)>;

// Refuses while a legacy label is loaded: deleting a running daemon's unit leaves launchd
// restarting a job nobody can find.
base::Status removeLegacyCoreUnitWithDeps(const base::Context& ctx,
                                          guardianLaunchdControl& control,
                                          const std::vector<std::string>& paths,
                                          const removeFunc& remove);
base::Status RemoveLegacyCoreUnit();

// Unloads every loaded legacy label and removes both property lists, ignoring every failure:
// the forgiving clean-up of an uninstall, which reports nothing.
void uninstallLegacyWithControl(const base::Context& ctx, guardianLaunchdControl& control,
                                const std::vector<std::string>& paths, const removeFunc& remove);
base::Status Uninstall();

}  // namespace trelm::install
