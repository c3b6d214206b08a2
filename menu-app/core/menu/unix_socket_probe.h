// Whether a unix socket accepts a connection within a time-out, and the two facts of the
// machine the menu state needs when the Guardian does not answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trelm::menu {

inline constexpr const char* kCoreControlSocketPath = "/var/run/trelm/core.sock";
inline constexpr const char* kGuardianUnitPath =
    "/Library/LaunchDaemons/com.orvane.trelm.guard.plist";

// Connects a stream socket to `path` within `timeout` seconds and closes it again: none on
// success, else the error number in macOS numbering (63 for a path of 104 bytes or more, 60
// when nothing answered in time). The socket is never left open.
std::optional<std::int32_t> connectUnixSocket(const std::string& path, double timeout);

struct CoreSocketProbe {
  std::optional<bool> answering;  // false for "no such file" and "connection refused"
  std::optional<std::string> detail;  // the path, ": " and the system's error text
};
CoreSocketProbe probeCoreControlSocket(const std::string& path = kCoreControlSocketPath);

// The Guardian's launchd property list: present true, missing false, anything else unknown.
std::optional<bool> guardianUnitInstalled(const std::string& path = kGuardianUnitPath);

}  // namespace trelm::menu
