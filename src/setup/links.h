// The server address of a share link, a trelm:// envelope opened to its first link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::setup {

// The host, when it is an IP address or made of letters, digits, "-", "." and "_" with at
// least one letter or digit.
std::optional<std::string> LinkHost(std::string_view link);
// The port, 0 when none can be read.
std::int64_t LinkPort(std::string_view link);

}  // namespace trelm::setup
