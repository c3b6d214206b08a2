// The "For agents" commands: the inspect bundle, the capability list and the MCP server.
// Their actions come with the agent interfaces.
#include <string_view>

#include "cli/commands.h"
#include "cli/flag_builders.h"
#include "cli/unavailable.h"

namespace trelm::cli {
namespace {

// One constant keeps the category text the same for `inspect`, `capabilities` and `mcp`; each
// builder copies it into a string of its own.
constexpr std::string_view kForAgents = "For agents";

}  // namespace

// The word given to unavailableAction repeats `.word` by hand, so a rename has to change both.
Command inspectCommand() {
  return Command{
      .word = "inspect",
      .usage = "print a diagnostic bundle an agent can read",
      .category = std::string(kForAgents),
      .flags = ClientProbeFlags(),
      .action = unavailableAction("inspect"),
  };
}

Command capabilitiesCommand() {
  return Command{
      .word = "capabilities",
      .usage = "print a machine-readable capability list",
      .category = std::string(kForAgents),
      .action = unavailableAction("capabilities"),
  };
}

// Bare `mcp` and `mcp install` each carry an action. The nested word is only "install", but its
// action gets the full path "mcp install"; the category sits on the outer command alone.
Command mcpCommand() {
  return Command{
      .word = "mcp",
      .usage = "start the agent control-plane MCP server (stdio)",
      .category = std::string(kForAgents),
      .flags = {ClientConfigFlag("client config path")},
      .subcommands = {Command{
          .word = "install",
          .usage = "print the MCP pairing instructions for wiring trelm into your agent (prints "
                   "only, runs nothing)",
          .action = unavailableAction("mcp install"),
      }},
      .action = unavailableAction("mcp"),
  };
}

}  // namespace trelm::cli
