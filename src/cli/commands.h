// The command records, one builder per command, in the tree's order.
#pragma once

#include "cli/parser.h"

namespace trelm::cli {

// The Guardian, the root daemon launchd runs (hidden).
Command guardianCommand();
// The Core in the foreground (hidden).
Command runCommand();
// Only the TUN device, for bring-up (hidden).
Command debugTunCommand();

// First run.
Command setupCommand();
Command probeCommand();
Command routerCommand();
Command trelmlinkCommand();
Command uninstallCommand();

// Server side.
Command serverCommand();
Command inviteCommand();
Command fleetCommand();
Command userCommand();
Command serveCommand();

// Routing rules.
Command presetCommand();
Command directCommand();
Command proxyCommand();
Command dnsCommand();
Command realtimeCommand();
Command egressCommand();

// Diagnose.
Command doctorCommand();
Command explainCommand();
Command leakCheckCommand();
Command leakcheckCommand();
Command leakAuditCommand();
Command observeCommand();
Command appsCommand();
Command logsCommand();
Command reportsCommand();
Command leakcheckHelperCommand();
Command darwinPlanCommand();
Command routerPlanCommand();

// For agents.
Command inspectCommand();
Command capabilitiesCommand();
Command mcpCommand();

// Protection.
Command upCommand();
Command downCommand();
Command reconnectCommand();
Command statusCommand();

// Update, install and the other platforms' commands.
Command updateCommand();
Command appInstallCommand();
Command phoneLinkCommand();
Command panelCommand();
Command trayCommand();
Command autostartCommand();

}  // namespace trelm::cli
