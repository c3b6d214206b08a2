// Who holds a listening port on this machine, read from `ss` and from the holders'
// cgroup files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelm::serverhost {

struct portHolder {
  int PID = 0;
  std::string Process;
  std::string Unit;  // the systemd service that owns the process; empty when unknown

  // "sing-box (pid 812, trelm-server.service)", or without the unit when unknown.
  std::string Text() const;
  bool operator==(const portHolder&) const = default;
};

// The holders `ss -Hltnp` (or -Hlunp) names for the lines whose local address has this port.
std::vector<portHolder> parseSSListeners(std::string_view output, int port);

// The service named by a /proc/PID/cgroup text ("0::/system.slice/x.service" gives
// "x.service"), or "" when no line names one.
std::string unitFromCgroup(std::string_view text);

}  // namespace trelm::serverhost
