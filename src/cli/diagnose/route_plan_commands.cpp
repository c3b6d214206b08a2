/*
 * Prints the routing and firewall plans as text without applying them. The darwin plan is built
 * from the flags alone; the router plan comes from the config file together with the tunnel and
 * LAN interface names. For the router, the helpers turn the config's server links into bypass
 * prefixes and literal addresses, the gateway code builds the plans from them, and writeLines
 * prints each step as an ip or nft command line. No host name is looked up on the way.
 */
#include "cli/diagnose/route_plan_commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/shared/output.h"
#include "gateway/firewall_plan.h"
#include "gateway/route_plan.h"
#include "route/cidr_set.h"
#include "setup/links.h"
#include "supervisor/bypass/router_endpoints.h"
#include "supervisor/capture/route_plan.h"

namespace trelm::cli {
namespace {

// Two items a and b print as "[a b]", and an empty list as "[]".
std::string goList(const std::vector<std::string>& items) {
  return "[" + base::JoinStrings(items, " ") + "]";
}

// Blank pieces are dropped, so "eth0, ,br0" gives eth0 and br0, and a blank flag gives an empty
// list.
std::vector<std::string> lanInterfaces(std::string_view flag) {
  std::vector<std::string> out;
  for (auto piece : base::Split(flag, ",")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// The server's bypass prefix: an address as a host prefix of its family. `ip rule` takes no
// name, so a server named by a name gets none; the gateway bypasses what the name resolves
// to.
struct serverBypass {
  std::vector<std::string> prefixes;
  std::optional<std::string> name;
};

// There are three outcomes: a link without a readable host gives neither field, a host name gives
// only the name, and an address gives only one prefix, /32 for IPv4 and /128 otherwise.
serverBypass serverBypassOf(const config::Config& cfg) {
  auto host = setup::LinkHost(cfg.server);
  if (!host) return {};
  auto addr = base::ParseAddr(*host);
  if (!addr) return {.prefixes = {}, .name = *host};
  return {.prefixes = {*host + (addr->Is4() ? "/32" : "/128")}, .name = std::nullopt};
}

// Host text to address for every link whose host is an address; names are not looked up.
supervisor::detail::serverAddrMap literalServerAddrs(const config::Config& cfg) {
  // Links are gathered from both fields of each server, from the transports and from the UDP
  // transport. Those without a readable host are skipped below, and a host used by several links
  // ends up under one key.
  std::vector<std::string> links;
  for (const auto& server : cfg.servers) {
    links.push_back(server.link);
    links.push_back(server.udp);
  }
  links.insert(links.end(), cfg.transports.begin(), cfg.transports.end());
  links.push_back(cfg.udp.transport);
  supervisor::detail::serverAddrMap out;
  for (const auto& link : links) {
    auto host = setup::LinkHost(link);
    if (!host) continue;
    if (auto addr = base::ParseAddr(*host)) out[*host] = {*addr};
  }
  return out;
}

// Copies a list of any string-like type into owned strings, the form in which the route plan
// receives its prefixes.
std::vector<std::string> strings(auto list) { return {list.begin(), list.end()}; }

void writeLines(std::string& out, std::string_view program,
                const std::vector<gateway::Args>& lists) {
  for (const auto& args : lists) out += fmt::format("{} {}\n", program, base::JoinStrings(args, " "));
}

}  // namespace

base::Status darwinPlanAction(Invocation& inv) {
  const std::string gateway = inv.String("gateway");
  // The gateway is required from the user and not guessed, so the printed plan rests on a value
  // they chose.
  if (gateway.empty()) {
    return base::Fail(base::Error(
        "--gateway must be given explicitly, e.g. trelm darwin-plan --gateway 192.168.1.1 "
        "--server-bypass 1.2.3.4/32"));
  }
  inv.out() << supervisor::DarwinRoutePlanText({.TunName = inv.String("tun"),
                                                .TunAddr = inv.String("tun-addr"),
                                                .Gateway = gateway,
                                                .PhysicalDev = "",
                                                .ServerBypass = inv.StringList("server-bypass"),
                                                .UserBypass = inv.StringList("bypass"),
                                                .BlockV6 = inv.Bool("block-v6")});
  return base::Ok();
}

base::Status writeRouterPlan(std::ostream& out, const config::Config& cfg, std::string_view tun,
                             std::string_view lanIfaces) {
  // Another mode is only noted, so a plan can be previewed before router mode is switched on. The
  // note goes straight to the stream and therefore appears even when the check below fails.
  if (cfg.mode != "router") {
    out << fmt::format(
        "# Note: the config says mode={}, which is not router; what follows is the plan you "
        "would get if router were enabled\n",
        base::Quote(cfg.mode));
  }
  if (cfg.router.lan_cidrs.empty()) {
    return base::Fail(base::Error(
        "router.lan_cidrs is empty: a dry run needs explicit prefixes (on real hardware they "
        "are detected automatically)"));
  }
  const std::vector<std::string> ifaces = lanInterfaces(lanIfaces);
  // Routing and firewall see the servers differently: the bypass prefix comes from cfg.server
  // alone, while the firewall endpoints draw on the literal addresses of all configured links.
  const serverBypass server = serverBypassOf(cfg);
  const gateway::RoutePlan routes = gateway::DefaultRoutePlan(
      std::string(tun), server.prefixes, cfg.bypass, strings(route::DefaultPrivateCIDRs),
      strings(route::DefaultPrivateV6CIDRs));
  const gateway::FirewallPlan firewall = gateway::DefaultFirewallPlan(
      std::string(tun), ifaces,
      supervisor::RouterServerEndpoints(cfg, literalServerAddrs(cfg)));

  // The plan is collected in one string and written at the end, after both plans have been built.
  std::string text = "# dry-run only: no commands executed\n";
  text += fmt::format("# mode=router lan_cidrs={} tun={} lan_ifaces={} server_bypass={}\n",
                      goList(cfg.router.lan_cidrs), tun, goList(ifaces), goList(server.prefixes));
  // For a named server the header above shows server_bypass=[], and this line tells the reader
  // why.
  if (server.name) {
    text += fmt::format(
        "# server host {} is a name: the gateway bypasses the addresses it resolves to\n",
        base::Quote(*server.name));
  }
  text +=
      "# apply (routing — catch-all pref 6600 after tailscale; fail-closed blackhole; "
      "trelm/server/private bypass):\n";
  writeLines(text, "ip", routes.InstallArgs());
  text +=
      "# apply (firewall — LAN→tun accept, LAN IPv6 drop, LAN→trelm's own servers on their "
      "ports only):\n";
  writeLines(text, "nft", firewall.InstallRules());
  text += "# cleanup (routing):\n";
  writeLines(text, "ip", routes.TeardownArgs());
  // The firewall cleanup is described, not listed as commands: the rules to delete are recognised
  // by their comment.
  text += "# cleanup (firewall): delete forward rules whose comment matches " + firewall.Comment +
          "\n";
  out << text;
  return base::Ok();
}

// A config that cannot be loaded ends the command before anything is printed.
base::Status routerPlanAction(Invocation& inv) {
  auto cfg = loadConfig(inv.String("config"));
  if (!cfg) return base::Fail(cfg.error());
  return writeRouterPlan(inv.out(), *cfg, inv.String("tun"), inv.String("lan-ifaces"));
}

}  // namespace trelm::cli
