// The "Diagnose" commands and the hidden planning and helper commands beside them. Their
// actions come with the diagnostics commands (reconnect, also in this category, is built
// with the protection commands).
#include <string_view>

#include "cli/apps_command.h"
#include "cli/commands.h"
#include "cli/doctor_command.h"
#include "cli/explain_command.h"
#include "cli/flag_builders.h"
#include "cli/leak_audit_command.h"
#include "cli/leak_check_command.h"
#include "cli/leakcheck_command.h"
#include "cli/leakcheck_helper.h"
#include "cli/logs_command.h"
#include "cli/observe_report.h"
#include "cli/reports_command.h"
#include "cli/route_plan_commands.h"
#include "cli/unavailable.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kDiagnose = "Diagnose";
// The problem-report folder the `reports` description names.
constexpr std::string_view kReportsDir = "/var/lib/trelm/reports";

Command diagnose(std::string word, std::string usage, std::vector<Flag> flags) {
  return Command{
      .word = word,
      .usage = std::move(usage),
      .category = std::string(kDiagnose),
      .flags = std::move(flags),
      .action = unavailableAction(word),
  };
}

// One that takes arguments, named in its help by `args`.
Command diagnoseWithArgs(std::string word, std::string usage, std::vector<Flag> flags,
                         std::string args) {
  Command command = diagnose(std::move(word), std::move(usage), std::move(flags));
  command.args = std::move(args);
  command.arguments = Arguments::kAny;
  return command;
}

Command hiddenCommand(std::string word, std::string usage, std::vector<Flag> flags) {
  return Command{
      .word = word,
      .usage = std::move(usage),
      .hidden = true,
      .flags = std::move(flags),
      .action = unavailableAction(word),
  };
}

}  // namespace

Command doctorCommand() {
  Command command = diagnose("doctor", "diagnose the client's configuration and runtime state", ClientProbeFlags());
  command.action = doctorAction;
  return command;
}

Command explainCommand() {
  Command command = diagnoseWithArgs("explain",
                          "how this target travels on this machine, how trelm would decide, and "
                          "why (read-only, sends no packets; answers the machine half even when "
                          "trelm is not running)",
                          {BoolFlag("json", "machine-readable output")}, "<domain|IP[:port]>");
  command.action = explainAction;
  return command;
}

Command leakCheckCommand() {
  Command command = diagnose(
      "leak-check",
      "the same check as leakcheck, non-interactive (text, or JSON with --json) — for scripts "
      "and MCP, opens no page",
      {BoolFlag("json", "print JSON an agent can read"),
       BoolFlag("network", "run a read-only probe of the public exit and DNS"),
       DurationFlag("network-timeout", "8s", "how long to wait for the public-exit / DNS probe"),
       ListFlag("expected-ip", "a proxy/VPS public IP that is allowed to appear (repeatable)"),
       ClientConfigFlag("client config path"),
       WithAliases(TextFlag("service", "", "macOS network service name (auto-detected when empty)"),
                   {"dns-service"})});
  command.description =
      "Non-interactive, machine-readable leak check: this machine's leak surface, coexisting "
      "VPNs (Tailscale / ZeroTier / WARP) and an optional active exit probe.\n\nIf you are a "
      "human, type `trelm leakcheck` (no hyphen) instead: it opens a local page and lines the "
      "browser half up against the machine half, and only both halves together can decide "
      "whether you are leaking.";
  command.action = leakCheckAction;
  return command;
}

Command leakcheckCommand() {
  Command command = diagnose(
      "leakcheck",
      "leak check (this is the one to type): opens a browser page and checks both halves",
      {BoolFlag("json", "print machine-readable results"),
       TextFlag("lang", "",
                "language for the browser page: en or zh-Hans (default: the browser's own "
                "language; the terminal output stays English)"),
       BoolFlag("no-reach",
                "skip the AI-site reachability probes (those four conclusions then honestly say "
                "they were not checked)"),
       BoolFlag("compare-direct",
                "also probe the AI sites directly from your physical network interface, "
                "bypassing any tunnel, to tell whether a failure is the tunnel's (those sites "
                "will see your real IP address; macOS only)")});
  command.description =
      "Opens a one-off local page and lines the browser half (WebRTC, public exit IP) up "
      "against the machine half (routes, DNS). Only both halves together can decide whether "
      "you are leaking — either one alone can look fine while the other does not.\n\nIt works "
      "with protection off and with another VPN running, needs no root and reads no config.";
  command.action = leakcheckAction;
  return command;
}

Command leakAuditCommand() {
  Command command = diagnoseWithArgs(
      "leak-audit", "watch physical-interface traffic during local maintenance on macOS",
      {TextFlag("operation", "test", "label the capture as test, install, upgrade, or reset"),
       TextFlag("interface", "", "physical interface to watch (defaults to the Wi-Fi interface)"),
       ListFlag("target", "literal IP address of a controlled test receiver (repeatable)"),
       TextFlag("probe-url", "",
                "opt in to probing your own source-IP echo receiver during the command"),
       TextFlag("probe-ip", "", "receiver IP to dial when --probe-url uses a hostname"),
       TextFlag("expected-ip", "", "source IP your receiver should see from the protected exit"),
       DurationFlag("duration", "2m0s",
                    "capture window, at most 10 minutes (wrapper default: 10 minutes)"),
       BoolFlag("json", "write the summary as JSON"), Hidden(TextFlag("stop-file", "", ""))},
      "[-- command [arguments...]]");
  command.action = leakAuditAction;
  return command;
}

Command observeCommand() {
  Command command = diagnose("observe", "watch runtime state change over a short window (read-only)",
                  {BoolFlag("json", "print JSON an agent can read"),
                   DurationFlag("duration", "30s", "observation window"),
                   DurationFlag("interval", "2s", "sampling interval"),
                   TextFlag("scenario", "general", "observation scenario: general|video|realtime")});
  command.action = observeAction;
  return command;
}

Command appsCommand() {
  Command command = diagnose(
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
  command.action = appsAction;
  return command;
}

Command logsCommand() {
  Command command = diagnose(
      "logs", "show the client log",
      {WithAliases(IntFlag("lines", "100", "show the last N log lines"), {"n"}),
       BoolFlag("json", "print JSON an agent can read"),
       WithAliases(BoolFlag("follow", "follow the log"), {"f"}),
       BoolFlag("archive", "save the raw log and a diagnostic snapshot to a local directory"),
       TextFlag("dir", ".trelm-log-archives", "log archive directory")});
  command.action = logsAction;
  return command;
}

Command reportsCommand() {
  Command command = diagnose(
      "reports",
      "list the problem reports trelm kept locally (what was sent to the maintainer, and what "
      "is still queued)",
      {});
  command.action = reportsListAction;
  command.description =
      "When trelm fails (protection needs attention, the core cannot start, a recovery gives "
      "up, an update rolls back),\nGuardian writes a redacted report to " +
      std::string(kReportsDir) +
      " and sends it to the trelm maintainer through the tunnel.\n"
      "Server addresses, links and bypass ranges never enter a report. This lists those files; "
      "`trelm reports show <name>` prints one.\n"
      "Turn reporting off with `reports: off` in the config.";
  command.subcommands = {Command{.word = "show",
                                 .usage = "print one report",
                                 .args = "<name>",
                                 .arguments = Arguments::kAny,
                                 .action = reportsShowAction}};
  return command;
}

Command leakcheckHelperCommand() {
  Command command = hiddenCommand("leakcheck-helper",
                                  "the deep leak test's short-lived root helper (started by trelm "
                                  "leakcheck through the password prompt)",
                                  {TextFlag("socket", "", ""), TextFlag("nonce", "", ""),
                                   IntFlag("owner-uid", "-1", ""), BoolFlag("watchdog", "")});
  command.action = leakcheckHelperAction;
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
