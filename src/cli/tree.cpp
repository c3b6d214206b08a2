#include "cli/tree.h"

#include "cli/commands.h"

#include <ostream>


#ifndef TRELM_COMMIT
#define TRELM_COMMIT "unknown"
#endif
#ifndef TRELM_DATE
#define TRELM_DATE "unknown"
#endif

namespace trelm::cli {

std::string VersionText(std::string_view version, std::string_view commit,
                        std::string_view date) {
  if (commit.empty() || commit == "unknown") return std::string(version);
  return fmt::format("{} ({}, {})", version, commit, date);
}

std::string BuildVersion() { return VersionText(kVersion, TRELM_COMMIT, TRELM_DATE); }

base::Status rootAction(Invocation& inv) {
  inv.out() << AppHelp(inv.app());
  if (!inv.Args().empty()) {
    return base::Fail(base::Errorf("unknown command: {}", inv.Args().front()));
  }
  return base::Ok();
}

App New() {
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
