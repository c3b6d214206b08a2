// The leak checks of the "Diagnose" category, and the deep test's hidden root helper.
#include "cli/leak/commands_leak.h"

#include "cli/leak/leak_audit_command.h"
#include "cli/leak/leak_check_command.h"
#include "cli/leak/leakcheck_command.h"
#include "cli/leak/leakcheck_helper.h"
#include "cli/shared/flag_builders.h"

namespace trelm::cli {

// Two builders here differ only in a capital letter, as do their actions: leakCheckCommand with
// leakCheckAction is the hyphenated "leak-check", leakcheckCommand with leakcheckAction is
// "leakcheck". Swapping them still compiles, so check word and action together when editing.
Command leakCheckCommand() {
  // The flag names are a contract with scripts: renaming one breaks callers, which is what an
  // alias avoids, as with "service", also accepted as "dns-service". The exit probe is opt-in
  // through "network"; "network-timeout" describes the wait for that probe alone.
  Command command = diagnoseCommand(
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
  // Names the other command because one hyphen separates them and this one opens no page.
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
  // Takes no client config flag, in line with the description's promise that it reads no config;
  // adding one would make that text untrue. "no-reach" takes probes away and "compare-direct" adds
  // some, the latter exposing the real IP address to the probed sites, so it has to be asked for.
  Command command = diagnoseCommand(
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

// Unlike the other two checks, this one can wrap a command, so it uses the builder that also takes
// an argument synopsis. The "--" in that synopsis keeps the wrapped command's own flags apart from
// these.
Command leakAuditCommand() {
  // The help gives two defaults for the window: the flag's own 2m0s and 10 minutes for the
  // wrapper. Both statements, like the 10 minute maximum, are plain text here and must be kept in
  // step with the action. "stop-file" is declared so that it parses but is hidden from the help.
  Command command = diagnoseCommandWithArgs(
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

Command leakcheckHelperCommand() {
  // The flags have empty help texts because another process, not a person, fills them in. An
  // owner-uid of -1 keeps "not given" distinct from 0, which is root's uid. Names and types must
  // match what the launching side passes.
  Command command = hiddenCommand("leakcheck-helper",
                                  "the deep leak test's short-lived root helper (started by trelm "
                                  "leakcheck through the password prompt)",
                                  {TextFlag("socket", "", ""), TextFlag("nonce", "", ""),
                                   IntFlag("owner-uid", "-1", ""), BoolFlag("watchdog", "")});
  command.action = leakcheckHelperAction;
  return command;
}

}  // namespace trelm::cli
