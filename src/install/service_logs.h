// Log text and service state by service name: "trelm.service" is the client, answered from
// its log files and launchd; any other name is a systemd unit of a Linux server, answered by
// journalctl and systemctl.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "install/launchd_control.h"
#include "install/log_sources.h"

namespace trelm::install {

inline constexpr std::string_view kClientService = "trelm.service";
inline constexpr std::size_t kGuardianTailWindow = 64 << 10;

// Runs a program found on the PATH with its output and error output captured together.
using commandRunner = std::function<base::Result<base::ProcessResult>(
    std::string_view program, const std::vector<std::string>& args)>;
base::Result<base::ProcessResult> runCombined(std::string_view program,
                                              const std::vector<std::string>& args);

// The text and, when journalctl failed, also the failure: the caller shows both.
struct logText {
  std::string Text;
  base::Status Status;
};

logText tailLogsWith(std::string_view service, int lines, const commandRunner& run,
                     const statFunc& stat, const clockFunc& clock);
// Zero or fewer lines means 100.
logText TailLogs(std::string_view service, int lines);

struct serviceStateDeps {
  guardianLaunchdControl& Launchd;
  // The labels asked for "is-active" and the property lists looked for by "is-enabled".
  std::vector<std::string> Labels;
  std::vector<std::string> Plists;
  commandRunner Run;
};

std::string serviceStateWith(std::string_view action, std::string_view service,
                             const serviceStateDeps& deps);
// "active"/"inactive", "enabled"/"disabled", or systemctl's own word; "unknown" otherwise.
std::string ServiceState(std::string_view action, std::string_view service);

// The last `lines` lines of the file's last 64 KiB, without a final line feed; empty on any
// failure, since it only ever adds to a longer message.
std::string guardianLogTailAt(const std::string& path, int lines);
std::string GuardianLogTail(int lines);

}  // namespace trelm::install
