// The "Server side" commands, which run on a Linux proxy server (the fleet's are built with the
// fleet commands).
#include "cli/server/commands_server_side.h"

#include <string_view>

#include "cli/server/serve_command.h"
#include "cli/server/server_commands.h"
#include "cli/server/server_host_actions.h"
#include "cli/shared/flag_builders.h"

namespace trelm::cli {
namespace {

Flag serverConfigFlag() {
  return WithAliases(TextFlag("config", "/etc/trelm/server.yaml", "server config path"), {"c"});
}

std::vector<Flag> inviteFlags() {
  return {
      serverConfigFlag(),
      TextFlag("dir", "/etc/trelm/shares", "share config directory"),
      TextFlag("host", "",
               "public address or domain (needed by a brook server; a reality link usually "
               "already carries it)"),
      BoolFlag("open-ufw", "run ufw allow <port>/tcp after creating a brook share"),
      TextFlag("listen", "",
               "brook only: listen address for a new user (a port is allocated when empty)"),
      TextFlag("password", "", "brook only: password for a new user (generated when empty)"),
      TextFlag("format", "",
               "link: print the bare link a phone client can read instead of the invite"),
      BoolFlag("qr",
               "draw the link as a QR code to scan with a phone client (keeps the credential out "
               "of your shell history)"),
      BoolFlag("qr-invert",
               "invert for a dark terminal (drawn with the polarity a light terminal needs by "
               "default)"),
  };
}

}  // namespace

Command serverCommand() {
  return Command{
      .word = "server",
      .usage = "manage a trelm server",
      .category = std::string(kServerSideCategory),
      .subcommands = serverCommands(),
  };
}

Command inviteCommand() {
  return Command{
      .word = "invite",
      .usage = "same as trelm user invite (kept for old scripts)",
      .args = "[name]",
      .arguments = Arguments::kAny,
      .flags_after_args = true,
      .category = std::string(kServerSideCategory),
      .hidden = true,
      .flags = inviteFlags(),
      .action = inviteAction,
  };
}

Command userCommand() {
  return Command{
      .word = "user",
      .usage = "manage trelm users",
      .category = std::string(kServerSideCategory),
      .subcommands = userCommands(inviteFlags()),
  };
}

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
