// The "For agents" commands: the capability list, the inspect bundle, the MCP server and its
// pairing instructions.
#include "cli/agents/commands_agents.h"

#include <cstdio>
#include <string_view>

#include "cli/agents/agent_reports.h"
#include "cli/agents/capabilities_report.h"
#include "cli/checks/doctor_facts.h"
#include "cli/guardian/status_report.h"
#include "cli/shared/flag_builders.h"
#include "cli/shared/json_output.h"
#include "guardianapi/client.h"
#include "mcp/live_ops.h"
#include "mcp/self_run.h"
#include "mcp/server.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kForAgents = "For agents";

base::Status capabilitiesAction(Invocation& inv) {
  return writeJSON(inv.out(), capabilitiesReport(inv.app().version));
}

base::Status inspectAction(Invocation& inv) {
  // --json is accepted and changes nothing: the bundle is always JSON.
  const doctorFactDeps deps = liveDoctorFactDeps(inv.app().version, statusSocketPath(),
                                                 std::string(guardianapi::kGuardianSocketPath));
  const doctorOptions options{.config_path = inv.String("config"),
                              .target = inv.String("target"),
                              .timeout = inv.Duration("timeout"),
                              .skip_probe = inv.Bool("skip-probe"),
                              .platform_checks = true};
  doctor::Report doctor = collectClientDoctorWith(inv.context(), options, deps);
  const auto status = readStatusReport(inv.context(), statusSocketPath());
  return writeJSON(inv.out(),
                   ToJson(buildInspectReport(inv.app().version, std::move(doctor), status)));
}

base::Status mcpAction(Invocation& inv) {
  const auto ops = mcp::NewLiveOps(inv.String("config"));
  inv.out().flush();
  // The end of the input or of the output ends every call's context, and with it the
  // commands still running, so none outlives the server.
  const mcp::ServeOutcome served = mcp::Serve(inv.context(), *ops);
  if (served.calls_abandoned) {
    // Calls still waiting on the Core or the Guardian keep threads that use the operations;
    // the process ends here instead of tearing them down under those threads.
    std::fflush(nullptr);
    std::_Exit(served.failure ? 1 : 0);
  }
  if (served.failure) return base::Fail(*served.failure);
  return base::Ok();
}

base::Status mcpInstallAction(Invocation& inv) {
  const auto executable = mcp::ExecutablePath();
  inv.out() << mcpInstallText(executable ? *executable : std::string("trelm"));
  return base::Ok();
}

}  // namespace

Command inspectCommand() {
  return Command{
      .word = "inspect",
      .usage = "print a diagnostic bundle an agent can read",
      .category = std::string(kForAgents),
      .flags = ClientProbeFlags(),
      .action = inspectAction,
  };
}

Command capabilitiesCommand() {
  return Command{
      .word = "capabilities",
      .usage = "print a machine-readable capability list",
      .category = std::string(kForAgents),
      .action = capabilitiesAction,
  };
}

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
          .action = mcpInstallAction,
      }},
      .action = mcpAction,
  };
}

}  // namespace trelm::cli
