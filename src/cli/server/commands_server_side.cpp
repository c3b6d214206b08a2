// The "Server side" commands, which run on a Linux proxy server (the fleet's are built with the
// fleet commands).
#include "cli/server/commands_server_side.h"

#include <string_view>

#include "cli/server/serve_command.h"
#include "cli/server/server_commands.h"
#include "cli/server/server_host_actions.h"
#include "cli/shared/flag_builders.h"

namespace trelm::cli {

Command serverCommand() {
  return Command{
      .word = "server",
      .usage = "manage a trelm server",
      .category = std::string(kServerSideCategory),
      .subcommands = serverCommands(),
  };
}

// Takes the same shareFlags set that userCommand hands to its subcommands, so a flag added there
// reaches both spellings.
Command inviteCommand() {
  return Command{
      .word = "invite",
      .usage = "same as trelm user invite (kept for old scripts)",
      .args = "[name]",
      .arguments = Arguments::kAny,
      .flags_after_args = true,
      .category = std::string(kServerSideCategory),
      .hidden = true,
      .flags = shareFlags(),
      .action = inviteAction,
  };
}

// The share flags are passed down to the subcommands; "user" itself has no flags and no action.
Command userCommand() {
  return Command{
      .word = "user",
      .usage = "manage trelm users",
      .category = std::string(kServerSideCategory),
      .subcommands = userCommands(shareFlags()),
  };
}

// Unlike the other three commands, this one sets no category. serveAction looks up a flag named
// "config", so the flag built here must carry that name.
Command serveCommand() {
  return Command{
      .word = "serve",
      .usage = "run a trelm server",
      .hidden = true,
      .flags = {serverConfigFlag()},
      .action = serveAction,
  };
}

}  // namespace trelm::cli
