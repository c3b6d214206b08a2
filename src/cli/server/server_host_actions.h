// The actions of the commands that run on a Linux proxy server itself: its links, its users
// and shares, hardening and the fleet-member end.
#pragma once

#include <vector>

#include "base/error.h"
#include "cli/shared/parser.h"

namespace trelm::cli {

base::Status serverLinkAction(Invocation& inv);
base::Status serverHardenAction(Invocation& inv);
base::Status serverEnableSyncAction(Invocation& inv);
base::Status serverUIAction(Invocation& inv);
base::Status fleetMemberAddAction(Invocation& inv);
base::Status fleetMemberRmAction(Invocation& inv);
base::Status inviteAction(Invocation& inv);
base::Status serverSharesAction(Invocation& inv);
base::Status serverRevokeAction(Invocation& inv);
base::Status serverStatusAction(Invocation& inv);
base::Status serverStartAction(Invocation& inv);
base::Status serverDownAction(Invocation& inv);
base::Status serverInstallAction(Invocation& inv);
base::Status serverUpAction(Invocation& inv);
base::Status serverRotateAction(Invocation& inv);
base::Status serverLogsAction(Invocation& inv);
base::Status serverUninstallAction(Invocation& inv);

// The subcommands of `trelm user`: list, show, invite, revoke.
std::vector<Command> userCommands(std::vector<Flag> invite_flags);

}  // namespace trelm::cli
