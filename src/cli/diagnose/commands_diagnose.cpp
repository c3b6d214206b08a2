// The "Diagnose" commands and the hidden planning and helper commands beside them. Their
// actions come with the diagnostics commands (reconnect, also in this category, is built
// with the protection commands, the leak checks with theirs).
#include "cli/diagnose/commands_diagnose.h"

#include <string_view>

#include "cli/diagnose/apps_command.h"
#include "cli/diagnose/doctor_command.h"
#include "cli/diagnose/explain_command.h"
#include "cli/diagnose/logs_command.h"
#include "cli/diagnose/observe_report.h"
#include "cli/diagnose/reports_command.h"
#include "cli/diagnose/route_plan_commands.h"
#include "cli/shared/flag_builders.h"

namespace trelm::cli {
namespace {

// The problem-report folder the `reports` description names.
constexpr std::string_view kReportsDir = "/var/lib/trelm/reports";

}  // namespace

// The flags come from the shared ClientProbeFlags and not from a list written here, so a change to
// that helper also changes what doctor accepts.
Command doctorCommand() {
  Command command = diagnoseCommand("doctor", "diagnose the client's configuration and runtime state", ClientProbeFlags());
  command.action = doctorAction;
  return command;
}

// Unlike the other top-level commands here, this one is built with a positional argument, the
// target, and sets flags_after_args.
Command explainCommand() {
  Command command = diagnoseCommandWithArgs("explain",
                          "how this target travels on this machine, how trelm would decide, and "
                          "why (read-only, sends no packets; answers the machine half even when "
                          "trelm is not running)",
                          {BoolFlag("json", "machine-readable output")}, "<domain|IP[:port]>");
  command.flags_after_args = true;
  command.action = explainAction;
  return command;
}

// The defaults are given as text: a 30 s duration at a 2 s interval spans 15 intervals. Keep the
// interval well below the duration when changing either, or there is little change left to
// observe.
Command observeCommand() {
  Command command = diagnoseCommand("observe", "watch runtime state change over a short window (read-only)",
                  {BoolFlag("json", "print JSON an agent can read"),
                   DurationFlag("duration", "30s", "observation window"),
                   DurationFlag("interval", "2s", "sampling interval"),
                   TextFlag("scenario", "general", "observation scenario: general|video|realtime")});
  command.action = observeAction;
  return command;
}

// One command covers two separate looks: traffic sampled from the Core over the --for window, or,
// with --sockets, the system's socket table at this moment. The default of 6s is written here as
// text and again as kAppsDefaultWindow, which replaces a window of zero or less. Change both
// together, or leaving out --for and passing 0s would wait for different times.
Command appsCommand() {
  Command command = diagnoseCommand(
      "apps",
      "traffic by app: which app goes through the tunnel, which goes direct, which is blocked "
      "(read-only, samples a short window)",
      {BoolFlag("json", "print machine-readable results"),
       BoolFlag("sockets",
                "look at the system's socket table right now instead (no Core needed, nothing "
                "sent or saved): how many different addresses each app is connected to, and "
                "which are background processes"),
       DurationFlag("for", "6s",
                    "sampling window (how long to wait after subscribing before reading; "
                    "anything that did not happen inside the window is not in this report)")});
  // Tests build the command here and then overwrite this action with one that uses injected
  // dependencies, so the flags must stay independent of the action.
  command.action = appsAction;
  return command;
}

// --lines and --follow also have the one-letter names n and f. The archive directory is a relative
// path by default and so depends on where the command is started.
Command logsCommand() {
  Command command = diagnoseCommand(
      "logs", "show the client log",
      {WithAliases(IntFlag("lines", "100", "show the last N log lines"), {"n"}),
       BoolFlag("json", "print JSON an agent can read"),
       WithAliases(BoolFlag("follow", "follow the log"), {"f"}),
       BoolFlag("archive", "save the raw log and a diagnostic snapshot to a local directory"),
       TextFlag("dir", ".trelm-log-archives", "log archive directory")});
  command.action = logsAction;
  return command;
}

// Has an action of its own, which lists the reports, and also a subcommand that prints one of
// them.
Command reportsCommand() {
  Command command = diagnoseCommand(
      "reports",
      "list the problem reports trelm kept locally (what was sent to the maintainer, and what "
      "is still queued)",
      {});
  command.action = reportsListAction;
  // kReportsDir is turned into a std::string because a string_view cannot simply be joined to a
  // literal with +. The text is assembled from the constant so that the folder is written in one
  // place.
  command.description =
      "When trelm fails (protection needs attention, the core cannot start, a recovery gives "
      "up, an update rolls back),\nGuardian writes a redacted report to " +
      std::string(kReportsDir) +
      " and sends it to the trelm maintainer through the tunnel.\n"
      "Server addresses, links and bypass ranges never enter a report. This lists those files; "
      "`trelm reports show <name>` prints one.\n"
      "Turn reporting off with `reports: off` in the config.";
  // The word and the argument given here are quoted in the description above as `trelm reports
  // show <name>`, so renaming either means changing that text too.
  command.subcommands = {Command{.word = "show",
                                 .usage = "print one report",
                                 .args = "<name>",
                                 .arguments = Arguments::kAny,
                                 .action = reportsShowAction}};
  return command;
}

Command darwinPlanCommand() {
  Command command = hiddenCommand(
      "darwin-plan", "print the macOS routing dry-run plan (changes nothing)",
      {TextFlag("tun", "utunX", "the utun device name in the plan"),
       TextFlag("tun-addr", "198.51.100.1/30", "the TUN interface address in the plan"),
       TextFlag("gateway", "", "the current physical default gateway, e.g. 192.168.1.1"),
       ListFlag("server-bypass", "server bypass CIDR (repeatable)"),
       ListFlag("bypass", "user bypass CIDR (repeatable)"),
       BoolFlag("block-v6", "include the macOS IPv6 reject routes in the plan")});
  command.action = darwinPlanAction;
  return command;
}

// Takes part of its input from the client config, namely router.lan_cidrs, where darwin-plan gets
// its values from flags. LAN interfaces are one comma-separated text, for example br-lan,eth1, and
// not a repeatable flag like the bypass lists above.
Command routerPlanCommand() {
  Command command = hiddenCommand(
      "router-plan", "print the router-mode dry-run plan (ip + nft, changes nothing)",
      {ClientConfigFlag("client config path (router.lan_cidrs is read from it)"),
       TextFlag("tun", "trelm0", "the TUN device name in the plan"),
       TextFlag("lan-ifaces", "br-lan",
                "LAN interface names (comma-separated; on real hardware they are detected from "
                "lan_cidrs)")});
  command.action = routerPlanAction;
  return command;
}

}  // namespace trelm::cli
