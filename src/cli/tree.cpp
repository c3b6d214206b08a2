/*
 * Gathers the commands defined in the separate command folders into the one application behind
 * `trelm`. Each call in the list returns a Command, and its position there is its position in the
 * tree, so a new command needs its header included and one call added. Running a command line and
 * printing the help both start from the App returned here.
 */
#include "cli/tree.h"

#include "cli/agents/commands_agents.h"
#include "cli/daemon/daemon_commands.h"
#include "cli/diagnose/commands_diagnose.h"
#include "cli/fleet/fleet_commands.h"
#include "cli/leak/commands_leak.h"
#include "cli/protection/protection_commands.h"
#include "cli/server/commands_server_side.h"
#include "cli/settings/commands_rules.h"
#include "cli/setup/commands_desktop.h"
#include "cli/setup/commands_first_run.h"
#include "cli/update/commands_platform.h"

namespace trelm::cli {

App New() {
  // leakCheckCommand and leakcheckCommand differ only in the case of one letter and are separate
  // entries, so neither is a duplicate to remove. Each call builds a fresh App, which lets a test
  // use one without affecting another.
  return App{
      .name = "trelm",
      .usage = "a transparent, whole-machine proxy",
      .version = BuildVersion(),
      .root_action = rootAction,
      .commands = {guardianCommand(),    setupCommand(),        probeCommand(),
                   serverCommand(),      inviteCommand(),       routerCommand(),
                   fleetCommand(),       userCommand(),         presetCommand(),
                   doctorCommand(),      explainCommand(),      inspectCommand(),
                   leakCheckCommand(),   leakcheckCommand(),    leakAuditCommand(),
                   observeCommand(),     appsCommand(),         capabilitiesCommand(),
                   upCommand(),          downCommand(),         reconnectCommand(),
                   updateCommand(),      directCommand(),       proxyCommand(),
                   dnsCommand(),         realtimeCommand(),     runCommand(),
                   panelCommand(),       trayCommand(),         autostartCommand(),
                   debugTunCommand(),    leakcheckHelperCommand(), serveCommand(),
                   mcpCommand(),         statusCommand(),       logsCommand(),
                   reportsCommand(),     phoneLinkCommand(),    trelmlinkCommand(),
                   darwinPlanCommand(),  routerPlanCommand(),   appInstallCommand(),
                   uninstallCommand(),   egressCommand()},
  };
}

}  // namespace trelm::cli
