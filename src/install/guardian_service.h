// The Guardian as a service of managers other than launchd (its argument vector and a
// Windows command line), and the service operations that only other systems have.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::install {

struct guardianServiceSpec {
  std::string Executable;
  std::string ConfigPath;
  // Added as "--listen-dns" and its value when set.
  std::string ListenDNS;
  bool Windows = false;

  std::vector<std::string> args() const;
};

// The executable a Guardian service starts: on macOS the launchd unit's.
std::string GuardianServiceExecutable();

// executable guardian --config <path> --log-file /var/log/trelm-guard.err.log
std::vector<std::string> GuardianCommandArgs(std::string_view executable,
                                             std::string_view config_path);
// The Windows argument vector joined by spaces; an argument that is empty or holds a space
// or a tab is wrapped in double quotes, nothing inside escaped.
std::string WindowsGuardianCommandLine(std::string_view executable, std::string_view config_path);

// launchd restarts the Guardian itself (KeepAlive): restarting is for other systems' managers.
base::Status RestartGuardian(const base::Context& ctx);
// Nothing to prepare under launchd.
base::Status EnsureEarlyBootFirewallUnit();
base::Status EnsureGuardianRollbackCheck();

}  // namespace trelm::install
