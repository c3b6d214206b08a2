// The privileged helper daemon of older layouts, which the Guardian replaced: at its start the
// Guardian unloads it and removes its property list and folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/launchd_control.h"

namespace trelm::install {

inline constexpr std::string_view kMenuHelperLabel = "com.orvane.trelm.helper";
inline constexpr std::string_view kMenuHelperPlist =
    "/Library/LaunchDaemons/com.orvane.trelm.helper.plist";
inline constexpr std::string_view kMenuHelperDir = "/Library/Application Support/trelm/helper";

struct helperRetireDeps {
  std::function<bool()> PlistExists;
  std::function<bool()> DirExists;
  std::function<base::Status()> RemovePlist;
  std::function<base::Status()> RemoveDir;
  guardianLaunchdControl* Control = nullptr;
};

struct helperRetireOutcome {
  // "absent", "retired", "skipped:launchctl_failed" or "skipped:remove_failed".
  std::string outcome;
  // Set for the skipped outcomes.
  std::optional<base::Error> failure;
};

helperRetireOutcome retireMenuHelperWith(const base::Context& ctx, const helperRetireDeps& deps);
helperRetireOutcome RetireMenuHelper(const base::Context& ctx);

}  // namespace trelm::install
