// The fixed sets of texts a web-panel parameter may take.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace trelm::uibridge {

// The size is written out, so a longer list needs a larger count. A count above the number of
// texts would leave empty elements at the end, and OneOf would then accept an empty text.
inline constexpr std::array<std::string_view, 3> panelLanguages{"system", "en", "zh-Hans"};
inline constexpr std::array<std::string_view, 3> menuBarItems{"speed", "ping", "flag"};
inline constexpr std::array<std::string_view, 8> panelActions{"install",    "setup", "installGuide", "uninstall",
                                                              "sendToAdmin", "phone", "wifiSignIn",   "checkLeaks"};
inline constexpr std::array<std::string_view, 8> fleetActions{"status",        "members", "reports", "report_get",
                                                              "report_delete", "device_rename", "self",
                                                              "report_send"};
inline constexpr std::array<std::string_view, 4> panelWindows{"rules", "devices", "servers", "apps"};
inline constexpr std::array<std::string_view, 2> diagnosticsPages{"checks", "logs"};

// The comparison is exact, so "zh-Hans" is found in panelLanguages and "zh-hans" is not. N is
// deduced from the array, which lets one function serve sets of different sizes.
template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

}  // namespace trelm::uibridge
