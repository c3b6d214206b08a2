// The "Routing rules" groups: presets, the direct and proxy lists, the DNS takeover view, the
// UDP policy and named egresses. Their actions come with the rule and settings commands.
#include <string_view>

#include "cli/commands.h"
#include "cli/flag_builders.h"
#include "cli/unavailable.h"

namespace trelm::cli {
namespace {

// Only group() sets this category; sub() and subWithArgs() leave theirs empty.
constexpr std::string_view kRoutingRules = "Routing rules";

// A subcommand that takes no arguments.
Command sub(std::string group, std::string word, std::string usage, std::vector<Flag> flags = {}) {
  // `word` is copied, not moved: the initializers run in order and the action's text still needs
  // it. sub("preset", "ls", ...) gives the word "ls" and the text "preset ls".
  return Command{
      .word = word,
      .usage = std::move(usage),
      .flags = std::move(flags),
      .action = unavailableAction(group + " " + word),
  };
}

// One that takes arguments: `args` is how its help names them, empty where the usage line
// already says (the patterns of a rule edit).
Command subWithArgs(std::string group, std::string word, std::string usage, std::string args,
                    std::vector<Flag> flags = {}) {
  // Arguments::kAny sets no count, even where the help text names two, as "<name> <socks5>" does.
  // `word` is again copied because the action reads it after the first initializer.
  return Command{
      .word = word,
      .usage = std::move(usage),
      .args = std::move(args),
      .arguments = Arguments::kAny,
      .flags = std::move(flags),
      .action = unavailableAction(group + " " + word),
  };
}

// A group sets no action of its own, only its subcommands have one. Its word and the group name
// handed to each sub() are separate strings and have to be kept equal by hand.
Command group(std::string word, std::string usage, std::vector<Command> subcommands) {
  return Command{
      .word = std::move(word),
      .usage = std::move(usage),
      .category = std::string(kRoutingRules),
      .subcommands = std::move(subcommands),
  };
}

// Shared by `dns status` and `dns off`, so both take the same flag; the empty default stands for
// the detected service.
Flag serviceFlag() {
  return TextFlag("service", "",
                  "macOS network service name (the current default exit is detected "
                  "automatically)");
}

}  // namespace

Command presetCommand() {
  return group("preset", "apply the built-in app-reachability rules",
               {sub("preset", "ls", "list the built-in app-reachability presets"),
                subWithArgs("preset", "show", "show one preset", "<name>"),
                subWithArgs("preset", "apply",
                            "apply one preset to the direct rules and hot-reload", "<name>")});
}

// `add` and `rm` pass an empty args text yet still accept arguments, because subWithArgs sets that
// whatever the text is. `--force` belongs to `add` alone.
Command directCommand() {
  return group(
      "direct",
      "manage the direct allowlist (in global mode only allowlisted domains go direct, "
      "everything else is tunnelled)",
      {sub("direct", "ls", "list the current direct allowlist"),
       subWithArgs(
           "direct", "add",
           "add a domain to the direct allowlist (you are warned if it matches a public cloud)",
           "", {BoolFlag("force", "add it even if it matches the public-cloud / CDN risk list")}),
       subWithArgs("direct", "rm", "remove a domain from the direct allowlist", "")});
}

Command proxyCommand() {
  return group("proxy", "manage the domains forced through the tunnel",
               {sub("proxy", "ls", "list the domains forced through the tunnel"),
                subWithArgs("proxy", "add", "add a domain to the forced-tunnel list", ""),
                subWithArgs("proxy", "rm", "remove a domain from the forced-tunnel list", "")});
}

Command dnsCommand() {
  // Built as a local because sub() has no parameter for the two fields set below; the finished
  // command is then copied into the group's list.
  Command on = sub("dns", "on", "retired: trelm up takes over DNS");
  on.hidden = true;
  // This command declares no flags, so a `--service` given here has nothing to match; with parsing
  // skipped the call goes on to the action.
  on.skip_flag_parsing = true;
  return group(
      "dns",
      "show or clear trelm's macOS DNS takeover (trelm manages DNS itself while protection is "
      "on)",
      {sub("dns", "status", "show the macOS system DNS takeover state", {serviceFlag()}),
       on,
       sub("dns", "off",
           "restore the DNS trelm saved, when trelm itself is no longer running (leftover "
           "cleanup)",
           {serviceFlag()})});
}

// Only `status` takes the client config path; `on` and `off` declare no flags.
Command realtimeCommand() {
  return group(
      "realtime", "show or change how non-DNS UDP (calls, games) is handled",
      {sub("realtime", "status", "show the UDP / realtime-app policy",
           {ClientConfigFlag("client config path")}),
       sub("realtime", "on", "send non-DNS UDP through the tunnel (relay mode)"),
       sub("realtime", "off",
           "switch non-DNS UDP to block mode (note: the config default is proxy, so this is "
           "NOT \"restore defaults\")")});
}

// The args texts give the order a user types: the egress name comes first in `add`, `route` and
// `rm`, then the address or the prefix.
Command egressCommand() {
  return group(
      "egress",
      "named egress: hand named prefixes to a tunnel you already have (the fallback for when "
      "a mesh will not work)",
      {sub("egress", "ls", "list the named egresses and the prefixes handed to them"),
       subWithArgs("egress", "add",
                   "add a named egress (an existing name has its address updated)",
                   "<name> <socks5>"),
       subWithArgs("egress", "route", "hand a prefix to an egress (allowlist)", "<name> <cidr>"),
       subWithArgs("egress", "rm", "delete an egress along with every prefix handed to it",
                   "<name>")});
}

}  // namespace trelm::cli
