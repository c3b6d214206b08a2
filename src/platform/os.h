#pragma once

#include <string_view>

namespace trelm::platform {

// The platform the product believes it runs on. The Linux stand-ins play macOS for the
// client side, so this build is "darwin"; code with per-platform branches takes the
// platform as a parameter so every branch is built and tested.
inline constexpr std::string_view kOS = "darwin";

}  // namespace trelm::platform
