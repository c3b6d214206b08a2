// Whether the unified layout is on this Mac but unusable: its runtime root or its application
// bundle is there, yet the runtime has no usable current version. Commands that would fall
// back to the legacy layout refuse then, so they never overwrite the launcher on the PATH.
#pragma once

#include <string_view>

namespace trelm::install {

inline constexpr std::string_view kAppBundlePath = "/Applications/Trelm.app";

bool UnifiedLayoutDegraded();
// The same for a given runtime root and bundle path.
bool unifiedLayoutDegradedAt(std::string_view runtime_root, std::string_view app_bundle);

}  // namespace trelm::install
