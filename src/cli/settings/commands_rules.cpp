// The "Routing rules" groups: presets, the direct and proxy lists, the DNS takeover view, the
// UDP policy and named egresses.
#include "cli/settings/commands_rules.h"

#include <string_view>

#include "cli/settings/dns_commands.h"
#include "cli/settings/egress_commands.h"
#include "cli/settings/realtime_commands.h"
#include "cli/settings/rule_commands.h"
#include "cli/shared/flag_builders.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

// Help category that group() puts on the top-level commands built here; their subcommands carry
// none.
constexpr std::string_view kRoutingRules = "Routing rules";
// `realtime status` asks the Core here whatever TRELM_STATUS_SOCKET says.
constexpr std::string_view kCoreSocket = "/var/run/trelm/core.sock";

// Returns an owned string because the DNS and egress calls take the socket path as const
// std::string&.
std::string guardianSocket() { return std::string(guardianapi::kGuardianSocketPath); }

// With no argument this yields an empty string instead of touching front() of an empty list, so
// the preset lookup decides the error. Further arguments are ignored: "show a b" looks up "a".
std::string firstArg(const Invocation& inv) {
  return inv.Args().empty() ? std::string() : inv.Args().front();
}

// Builds the action for one list. The lambda owns a copy of `kind` because it runs long after this
// factory has returned; a reference capture would dangle.
Action listRulesAction(std::string kind) {
  return [kind](Invocation& inv) {
    return listRules(inv.context(), guardianSocket(), kind, inv.out());
  };
}

// One factory serves four commands: `kind` selects the direct or proxy list, and `adding` selects
// add or rm. Both are captured by value for the same lifetime reason as in listRulesAction.
Action editRulesAction(std::string kind, bool adding) {
  return [kind, adding](Invocation& inv) {
    // The short circuit matters: only `direct add` declares the force flag, so only that command
    // reads it. For `proxy add`, `adding` is true but the kind test fails, giving false without a
    // flag lookup; both rm commands stop at `adding`.
    const bool force = adding && kind == "direct" && inv.Bool("force");
    return editRules(inv.context(), guardianSocket(), kind, adding, inv.Args(), force, inv.out());
  };
}

base::Status presetListAction(Invocation& inv) {
  inv.out() << presetListText();
  return base::Ok();
}

// Looks the preset up and prints it without contacting the Guardian, unlike apply, so it changes
// no rules.
base::Status presetShowAction(Invocation& inv) {
  auto found = getPreset(firstArg(inv));
  if (!found) return base::Fail(found.error());
  inv.out() << presetShowText(*found);
  return base::Ok();
}

// The name is resolved first, so an unknown preset fails before any request goes to the Guardian
// socket.
base::Status presetApplyAction(Invocation& inv) {
  auto found = getPreset(firstArg(inv));
  if (!found) return base::Fail(found.error());
  return applyPreset(inv.context(), guardianSocket(), inv.out(), *found);
}

// Reads the DNS state directly through the install layer rather than from the Guardian. The hidden
// check is passed to the printer so that a folder this user may not search shows as "unknown"
// instead of a misleading "false".
base::Status dnsStatusAction(Invocation& inv) {
  install::DNSOutcome outcome = install::InspectDNSContext(inv.context(), inv.String("service"));
  if (!outcome.result) return base::Fail(outcome.result.error());
  inv.out() << printDNSStatus(outcome.status, dnsStateHidden(outcome.status));
  return base::Ok();
}

// Ignores its input and fails with a fixed message, so a script still calling the old command gets
// a non-Ok status as well as the replacement to use.
base::Status dnsOnRetiredAction(Invocation&) {
  return base::Fail(base::Error(std::string(kDNSOnRetired)));
}

base::Status dnsOffAction(Invocation& inv) {
  // This frame keeps the runner alive while dnsOff borrows it by reference. Passing the runner and
  // state path in keeps dnsOff itself free of fixed system choices.
  auto runner = install::SystemDNSCommandRunner();
  return dnsOff(inv.context(), guardianSocket(), *runner, std::string(install::kDNSStatePath),
                inv.String("service"), inv.out());
}

// Prefers the live answer from the Core and falls back to the client config only when that read
// fails. The report is handed to the renderer still wrapped as a result, and the command returns
// Ok whichever source was used.
base::Status realtimeStatusAction(Invocation& inv) {
  auto report = readRealtimeReport(inv.context(), std::string(kCoreSocket));
  if (!report) report = realtimeReportFromConfig(inv.String("config"));
  inv.out() << renderRealtimeStatus(report);
  return base::Ok();
}

// On and off are the same request with a different policy value: "proxy" here, "block" in
// realtimeOffAction. The message has to be changed together with the value it describes.
base::Status realtimeOnAction(Invocation& inv) {
  return setRealtime(inv.context(), guardianSocket(), "proxy",
                     "✅ realtime is on: non-DNS UDP is relayed through the trelm tunnel.\n",
                     inv.out());
}

base::Status realtimeOffAction(Invocation& inv) {
  return setRealtime(inv.context(), guardianSocket(), "block",
                     "✅ realtime is off: non-DNS UDP is blocked.\n", inv.out());
}

base::Status egressListAction(Invocation& inv) {
  return listEgresses(inv.context(), guardianSocket(), inv.out());
}
// The raw argument list is passed on; egressAdd trims it and reports a usage error when something
// is missing. Route and rm work the same way.
base::Status egressAddAction(Invocation& inv) {
  return egressAdd(inv.context(), guardianSocket(), inv.Args(), inv.out());
}
base::Status egressRouteAction(Invocation& inv) {
  return egressRoute(inv.context(), guardianSocket(), inv.Args(), inv.out());
}
base::Status egressRemoveAction(Invocation& inv) {
  return egressRemove(inv.context(), guardianSocket(), inv.Args(), inv.out());
}

// A subcommand that takes no arguments.
Command sub(std::string word, std::string usage, Action action, std::vector<Flag> flags = {}) {
  // `arguments` and `args` keep the defaults of Command. Designated initializers must follow the
  // order in which Command declares its fields, so a reordering there has to be repeated in these
  // three builders.
  return Command{
      .word = std::move(word),
      .usage = std::move(usage),
      .flags = std::move(flags),
      .action = std::move(action),
  };
}

// One that takes arguments: `args` is how its help names them, empty where the usage line
// already says (the patterns of a rule edit).
Command subWithArgs(std::string word, std::string usage, std::string args, Action action,
                    std::vector<Flag> flags = {}) {
  // kAny puts no bound on the argument count at parse time, so the count is left to the action: a
  // rule edit passes on the whole list, while a preset command uses just the first argument.
  return Command{
      .word = std::move(word),
      .usage = std::move(usage),
      .args = std::move(args),
      .arguments = Arguments::kAny,
      .flags = std::move(flags),
      .action = std::move(action),
  };
}

// Builds a parent command, which has no action of its own, only subcommands and the shared help
// category.
Command group(std::string word, std::string usage, std::vector<Command> subcommands) {
  return Command{
      .word = std::move(word),
      .usage = std::move(usage),
      .category = std::string(kRoutingRules),
      .subcommands = std::move(subcommands),
  };
}

// Shared by `dns status` and `dns off`. The name must stay the string both actions pass to
// inv.String; with the flag left out they receive the empty default.
Flag serviceFlag() {
  return TextFlag("service", "",
                  "macOS network service name (the current default exit is detected "
                  "automatically)");
}

}  // namespace

Command presetCommand() {
  return group("preset", "apply the built-in app-reachability rules",
               {sub("ls", "list the built-in app-reachability presets", presetListAction),
                subWithArgs("show", "show one preset", "<name>", presetShowAction),
                subWithArgs("apply", "apply one preset to the direct rules and hot-reload",
                            "<name>", presetApplyAction)});
}

Command directCommand() {
  // The flag name "force" is the one editRulesAction looks up for this list. Declaring it on add
  // alone matches the condition there, so rm offers no such flag.
  return group(
      "direct",
      "manage the direct allowlist (in global mode only allowlisted domains go direct, "
      "everything else is tunnelled)",
      {sub("ls", "list the current direct allowlist", listRulesAction("direct")),
       subWithArgs(
           "add",
           "add a domain to the direct allowlist (you are warned if it matches a public cloud)",
           "", editRulesAction("direct", true),
           {BoolFlag("force", "add it even if it matches the public-cloud / CDN risk list")}),
       subWithArgs("rm", "remove a domain from the direct allowlist", "",
                   editRulesAction("direct", false))});
}

Command proxyCommand() {
  // Mirrors the direct group with kind "proxy". There is no force flag, and editRulesAction passes
  // false for it.
  return group("proxy", "manage the domains forced through the tunnel",
               {sub("ls", "list the domains forced through the tunnel", listRulesAction("proxy")),
                subWithArgs("add", "add a domain to the forced-tunnel list", "",
                            editRulesAction("proxy", true)),
                subWithArgs("rm", "remove a domain from the forced-tunnel list", "",
                            editRulesAction("proxy", false))});
}

Command dnsCommand() {
  // Built as a named value because sub() has no parameters for the two fields set next.
  Command on = sub("on", "retired: trelm up takes over DNS", dnsOnRetiredAction);
  on.hidden = true;
  // Leaves flags unparsed so that an old call such as `dns on --service Wi-Fi` reaches the action
  // and its retirement message rather than stopping at an undeclared flag.
  on.skip_flag_parsing = true;
  return group(
      "dns",
      "show or clear trelm's macOS DNS takeover (trelm manages DNS itself while protection is "
      "on)",
      {sub("status", "show the macOS system DNS takeover state", dnsStatusAction, {serviceFlag()}),
       on,
       sub("off",
           "restore the DNS trelm saved, when trelm itself is no longer running (leftover "
           "cleanup)",
           dnsOffAction, {serviceFlag()})});
}

Command realtimeCommand() {
  // Only status takes the config flag, since it alone can fall back to the file; on and off go
  // through the Guardian.
  return group(
      "realtime", "show or change how non-DNS UDP (calls, games) is handled",
      {sub("status", "show the UDP / realtime-app policy", realtimeStatusAction,
           {ClientConfigFlag("client config path")}),
       sub("on", "send non-DNS UDP through the tunnel (relay mode)", realtimeOnAction),
       sub("off",
           "switch non-DNS UDP to block mode (note: the config default is proxy, so this is "
           "NOT \"restore defaults\")",
           realtimeOffAction)});
}

Command egressCommand() {
  // The placeholders such as "<name> <cidr>" are help text and enforce nothing. The egress
  // functions check the arguments themselves, so a change of syntax must be made in both places.
  return group(
      "egress",
      "named egress: hand named prefixes to a tunnel you already have (the fallback for when "
      "a mesh will not work)",
      {sub("ls", "list the named egresses and the prefixes handed to them", egressListAction),
       subWithArgs("add", "add a named egress (an existing name has its address updated)",
                   "<name> <socks5>", egressAddAction),
       subWithArgs("route", "hand a prefix to an egress (allowlist)", "<name> <cidr>",
                   egressRouteAction),
       subWithArgs("rm", "delete an egress along with every prefix handed to it", "<name>",
                   egressRemoveAction)});
}

}  // namespace trelm::cli
