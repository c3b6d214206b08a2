// The `guardian` command's record until the daemon lands: its flags as launchd passes them,
// and an action that says the daemon is not in this build. The daemon's own command
// replaces this file.
#include "cli/commands.h"
#include "cli/flag_builders.h"
#include "cli/unavailable.h"

namespace trelm::cli {

Command guardianCommand() {
  return Command{
      .word = "guardian",
      .usage = "run the Guardian lifecycle daemon (the service macOS launchd / linux systemd or "
               "procd runs)",
      .hidden = true,
      .flags =
          {
              TextFlag("config", "/etc/trelm/config.yaml", ""),
              TextFlag("listen-dns", "127.0.0.1:53", ""),
              TextFlag("log-file", "",
                       "append the Guardian's own stdout and stderr to this file (0600)"),
              BoolFlag("early-boot-firewall",
                       "restore the firewall kill switch before any network comes up, then exit"),
          },
      .action = unavailableAction("guardian"),
  };
}

}  // namespace trelm::cli
