/*
 * Builds the doctor checks about proxy settings, other VPN and overlay software, and pf state left
 * behind by trelm itself. Collect runs the groups one after another; apart from the environment
 * check, each runs system tools through the Machine callbacks and judges their text output.
 * Nothing here returns an error: a tool that fails changes the wording of a check or leaves it
 * out. A check with an empty name means there is nothing to report, and Collect drops it at the
 * end.
 */
#include <algorithm>
#include <array>
#include <chrono>

#include <re2/re2.h>

#include "base/strings.h"
#include "doctor/phrase.h"
#include "leakcheck/records.h"
#include "leakcheck/tunnels.h"
#include "macnetprobe/macnetprobe.h"
#include "platformcheck/platformcheck.h"

namespace trelm::platformcheck {
namespace {

using doctor::Line;
using doctor::Phrase;
using doctor::Raw;
using doctor::Say;
using namespace std::chrono_literals;

// Shared by all commands of one group, not granted to each. The tunnel-claims and pf checks do not
// use it and run under the caller's context alone.
constexpr auto kGroupLimit = 5s;

constexpr std::string_view kPgrep = "/usr/bin/pgrep";
constexpr std::string_view kNetstat = "/usr/sbin/netstat";
constexpr std::string_view kRoute = "/sbin/route";
constexpr std::string_view kIfconfig = "/sbin/ifconfig";
constexpr std::string_view kScutil = "/usr/sbin/scutil";
constexpr std::string_view kPfctl = "/sbin/pfctl";

// Environment names are case-sensitive and programs differ in which spelling they read, so both
// are listed. The order is also the order in the report, so later entries are the first to be lost
// when the line is shortened.
constexpr std::array<std::string_view, 8> kProxyVariables = {
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
};

// One product recognised by its processes; a match on any pattern is enough. The members are
// views, so they must point at text that outlives the table, as the string literals below do.
struct ProcessDetector {
  std::string_view name;
  std::vector<std::string_view> patterns;
  std::string_view detail;
  std::string_view hint;
};

const std::vector<ProcessDetector>& Detectors() {
  static const std::vector<ProcessDetector> detectors = {
      {"warp", {"Cloudflare WARP", "CloudflareWARP", "warp-svc"}, "Cloudflare WARP is running",
       "whether it is actually carrying your traffic is answered by the routing table, not by this line"},
      {"wireguard", {"WireGuard"}, "WireGuard is running",
       "whether it is taking traffic is answered by the routing table; a WireGuard tunnel is only a competitor "
       "when its AllowedIPs cover public space"},
      {"openvpn", {"OpenVPN", "openvpn"}, "OpenVPN is running",
       "whether it is taking traffic is answered by the routing table; a split-tunnel OpenVPN coexists with trelm"},
  };
  return detectors;
}

// Stops at the first pattern for which pgrep prints something. With -f the pattern is matched
// against whole command lines, not just process names. A failed run counts as no match, so callers
// cannot tell "not running" from "could not look".
bool AnyProcess(const base::Context& ctx, const Machine& m, const std::vector<std::string_view>& patterns) {
  for (std::string_view pattern : patterns) {
    auto found = m.run(ctx, kPgrep, {"-fl", std::string(pattern)});
    if (found && !found->empty()) return true;
  }
  return false;
}

// Folds each run of whitespace into one space. The space is written only when another character
// follows, so none is left at either end: " a \n b " becomes "a b".
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Returns an empty check when no Tailscale process is found. Otherwise it looks for the overlay
// route in the routing table, and only when that is absent asks which interface the system would
// use for Tailscale's 100.100.100.100.
doctor::Check TailscaleCheck(const base::Context& parent, const Machine& m) {
  auto [ctx, cancel] = base::WithTimeout(parent, kGroupLimit);
  if (!AnyProcess(ctx, m, {"Tailscale", "tailscaled"})) {
    cancel();
    return {};
  }
  doctor::Check check;
  auto routes = m.run(ctx, kNetstat, {"-rn", "-f", "inet"});
  static const RE2 overlay(R"((?m)^\s*(100\.64/10|100\.64\.0\.0/10|100\.100\.100\.100)\s)");
  if (!routes) {
    check = Line("tailscale", doctor::kWarn, Say("could not inspect routes: {0}", routes.error().message()), {});
  } else if (RE2::PartialMatch(*routes, overlay)) {
    check = Line("tailscale", doctor::kOK, Say("overlay route present"), {});
  } else if (auto got = m.run(ctx, kRoute, {"-n", "get", "100.100.100.100"}); !got) {
    check = Line("tailscale", doctor::kWarn, Say("installed/running, overlay route not visible"), {});
  } else {
    std::string iface;
    for (std::string_view rest = *got; !rest.empty();) {
      std::size_t nl = rest.find('\n');
      std::string_view line = base::TrimSpace(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.starts_with("interface:")) {
        // "interface:" is 10 characters long, so "interface: utun4" leaves "utun4". If no such
        // line appears, the name stays empty and the plain warning below is used.
        iface = std::string(base::TrimSpace(line.substr(10)));
        break;
      }
    }
    check = iface.starts_with("utun")
                ? Line("tailscale", doctor::kWarn,
                       Say("installed/running, but Tailscale 100.x route is absent and traffic currently follows {0}",
                           iface),
                       Say("wait for Tailscale to reconnect, then run trelm leak-check --json"))
                : Line("tailscale", doctor::kWarn, Say("installed/running, overlay route not visible"), {});
  }
  cancel();
  return check;
}

// Returns an empty check when ZeroTier is not running. Its absence from the interface list is only
// information, since its routes belong to the user's networks and not to trelm.
doctor::Check ZeroTierCheck(const base::Context& parent, const Machine& m) {
  auto [ctx, cancel] = base::WithTimeout(parent, kGroupLimit);
  doctor::Check check;
  if (AnyProcess(ctx, m, {"ZeroTier", "zerotier-one"})) {
    auto out = m.run(ctx, kIfconfig, {});
    // Matches interface headings such as "feth1234: flags="; ifconfig indents the detail lines, so
    // ^ passes over them. If no name fits, the word "zerotier" anywhere in the output is accepted
    // instead.
    static const RE2 iface(R"((?mi)^(zt[a-z0-9]+|feth[0-9]+):\s+flags=)");
    if (!out) {
      check = Line("zerotier", doctor::kInfo, Say("detected, but interface state was not inspected: {0}",
                                                   out.error().message()),
                   {});
    } else if (RE2::PartialMatch(*out, iface) || base::ToLower(*out).find("zerotier") != std::string::npos) {
      check = Line("zerotier", doctor::kOK, Say("overlay interface present"), {});
    } else {
      check = Line("zerotier", doctor::kInfo, Say("detected; managed routes are app/network specific and not owned by trelm"),
                   Say("if ZeroTier cannot connect, restart it after trelm is on"));
    }
  }
  cancel();
  return check;
}

std::vector<leakcheck::RouteEntry> ParseRoutes(std::string_view table) {
  std::vector<leakcheck::RouteEntry> routes;
  for (std::string_view rest = table; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 4 || fields[0] == "Destination" || fields[0] == "Internet:") continue;
    const std::string flags(fields[2]);
    // W marks an entry cloned from another route, often one per host contacted; it says nothing
    // about which tunnel claimed a range.
    if (flags.find('W') != std::string::npos) continue;
    // Flag letters are case-sensitive: B is a blackhole route, while a lower-case b marks a
    // broadcast address and must not count as blocking.
    routes.push_back({.Destination = std::string(fields[0]),
                      .Interface = std::string(fields[3]),
                      .Flags = flags,
                      .Blocking = flags.find_first_of("RB") != std::string::npos,
                      .Scoped = flags.find('I') != std::string::npos,
                      .OnLink = flags.find('G') == std::string::npos});
  }
  return routes;
}

// Judges by routes instead of product names, so a tunnel from an unknown program is reported too.
// No claims gives an empty check.
doctor::Check TunnelClaimsCheck(const base::Context& ctx, const Machine& m) {
  auto table = m.run(ctx, kNetstat, {"-rn", "-f", "inet"});
  std::string text = table ? *table : std::string();
  // A failed command and blank output are treated alike: an unreadable table must be reported as
  // unknown, not as free of other tunnels.
  if (base::TrimSpace(text).empty()) {
    return Line("tunnel_claims", doctor::kInfo,
                Say("the routing table could not be read, so it is not known whether another tunnel is taking public "
                    "traffic"),
                {});
  }
  leakcheck::LocalFacts facts;
  facts.TRELMTunInterface = m.tun_name ? m.tun_name(ctx) : std::string();
  facts.Routes = ParseRoutes(text);
  std::vector<std::string> claims;
  for (const leakcheck::TunnelClaim& claim : leakcheck::ClassifyTunnels(facts)) {
    if (claim.ClaimsPublicSpace) claims.push_back(claim.Interface + " (" + base::JoinStrings(claim.Prefixes, ", ") + ")");
  }
  if (claims.empty()) return {};
  return Line("tunnel_claims", doctor::kWarn,
              Say("another tunnel has claimed public address space: {0}", base::JoinStrings(claims, "; ")),
              Say("that is a full-tunnel VPN's behaviour, whatever product it belongs to — turn it off, or expect it "
                  "and not trelm to carry this traffic"));
}

// Compares whole trimmed lines, so "HTTPEnable : 0" does not count, nor does any setting other
// than these three.
bool SystemProxyEnabled(std::string_view output) {
  for (std::string_view rest = output; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line == "HTTPEnable : 1" || line == "HTTPSEnable : 1" || line == "SOCKSEnable : 1") return true;
  }
  return false;
}

// Appends any number of checks, possibly none. A running VPN program is only information, because
// a process does not prove that it carries traffic; the warnings need an enabled system proxy or a
// connected VPN service.
void CompetingTunnelChecks(const base::Context& parent, const Machine& m, std::vector<doctor::Check>& out) {
  auto [ctx, cancel] = base::WithTimeout(parent, kGroupLimit);
  for (const ProcessDetector& d : Detectors()) {
    if (AnyProcess(ctx, m, d.patterns)) {
      out.push_back(Line(std::string(d.name), doctor::kInfo, Say(std::string(d.detail)), Say(std::string(d.hint))));
    }
  }
  if (AnyProcess(ctx, m, {"Clash", "clash", "Surge", "surge", "mihomo"})) {
    auto proxy = m.run(ctx, kScutil, {"--proxy"});
    if (!proxy) {
      out.push_back(Line("local_proxy", doctor::kInfo, Say("local proxy app detected; system proxy state was not inspected"), {}));
    } else if (SystemProxyEnabled(*proxy)) {
      // Names a command that exists: the applications view shows which app goes where.
      out.push_back(Line("local_proxy", doctor::kWarn, Say("local proxy app detected and macOS system proxy is enabled"),
                         Say("turn off the other proxy app's system proxy mode or verify app traffic with trelm apps")));
    } else {
      out.push_back(Line("local_proxy", doctor::kInfo, Say("local proxy app detected; macOS system proxy is off"), {}));
    }
  }
  // If the service list cannot be read, no check is added.
  if (auto services = m.run(ctx, kScutil, {"--nc", "list"})) {
    std::string connected = macnetprobe::ConnectedNetworkService(*services);
    if (!connected.empty()) {
      out.push_back(Line("packet_tunnel", doctor::kWarn, Say("macOS VPN service connected: {0}", connected),
                         Say("whether it is taking public traffic is answered by the routing table; a split-tunnel "
                             "VPN coexists with trelm")));
    }
  }
  cancel();
}

// Combines two independent traces of an unfinished teardown: rules still in trelm's anchor and the
// token file. Either is enough for a warning, and each combination gets its own text.
doctor::Check PFResidueCheck(const base::Context& ctx, const Machine& m) {
  auto rules = m.run(ctx, kPfctl, {"-a", "com.apple/250.trelm", "-s", "rules"});
  bool token = m.token_file_exists && m.token_file_exists();
  // Only when the rules are unreadable and there is no token is the result unknown. Testing !rules
  // here is also what makes rules.error() valid in the message.
  if (!rules && !token) {
    return Line("pf_reset_residue", doctor::kNotChecked,
                Say("could not read trelm's pf anchor (pfctl needs root): {0}", rules.error().message()),
                Say("{0}trelm doctor", "sudo "));
  }
  // Unreadable rules count as not held, so with a token present the check falls through to the
  // token-only warning.
  bool held = rules && !base::TrimSpace(*rules).empty();
  const Phrase hint = Say("trelm down clears it (then trelm up)");
  if (held && token) {
    return Line("pf_reset_residue", doctor::kWarn,
                Say("trelm's pf reset anchor still holds rules and its pf token file is still present (a previous "
                    "Core did not finish tearing down; non-root public TCP/UDP on the physical interface is being "
                    "rejected)"),
                hint);
  }
  if (held) {
    return Line("pf_reset_residue", doctor::kWarn,
                Say("trelm's pf reset anchor still holds rules (a previous Core did not finish tearing down; "
                    "non-root public TCP/UDP on the physical interface is being rejected)"),
                hint);
  }
  if (token) {
    return Line("pf_reset_residue", doctor::kWarn,
                Say("trelm's pf token file is still present: a pf reference from a previous Core was never released"),
                hint);
  }
  return Line("pf_reset_residue", doctor::kOK, Say("no leftover trelm pf rules or token"), {});
}

}  // namespace

namespace detail {

// Hides the credentials in a proxy setting: "user:pw@proxy:8080" becomes "<redacted>@proxy:8080",
// and a leading scheme is kept. The last @ is taken as the separator because a password may itself
// contain one. With no @, or nothing before it, the value is returned unchanged.
std::string redactProxyValue(std::string_view value) {
  std::size_t at = value.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(value);
  std::string out;
  if (std::size_t scheme = value.find("://"); scheme != std::string_view::npos && scheme < at) {
    out = std::string(value.substr(0, scheme + 3));
  }
  return out + "<redacted>@" + std::string(value.substr(at + 1));
}

std::string truncateDetail(std::string_view text) {
  std::string line = OneLine(text);
  // The limit counts bytes and includes the dots: 181 bytes are cut to 177 plus 3, giving 180,
  // while exactly 180 stay whole.
  if (line.size() > 180) {
    line.resize(177);
    line.append("...");
  }
  return line;
}

}  // namespace detail

// Always returns exactly one check. A variable that holds only whitespace is treated as unset.
std::vector<doctor::Check> TerminalProxyChecks(const Machine& machine) {
  std::vector<std::string> notes;
  for (std::string_view name : kProxyVariables) {
    auto value = machine.getenv ? machine.getenv(name) : std::nullopt;
    if (!value) continue;
    std::string_view trimmed = base::TrimSpace(*value);
    if (trimmed.empty()) continue;
    // Each value is redacted before joining. On the joined line the search for the last @ would
    // swallow the variables before it.
    notes.push_back(std::string(name) + "=" + detail::redactProxyValue(trimmed));
  }
  if (notes.empty()) return {Line("terminal_proxy", doctor::kInfo, Say("not set"), {})};
  return {Line("terminal_proxy", doctor::kOK, Raw(detail::truncateDetail(base::JoinStrings(notes, "; "))), {})};
}

// The order of the calls is the order of the report.
std::vector<doctor::Check> Collect(const base::Context& ctx, const Machine& machine) {
  std::vector<doctor::Check> out = TerminalProxyChecks(machine);
  out.push_back(TailscaleCheck(ctx, machine));
  out.push_back(ZeroTierCheck(ctx, machine));
  out.push_back(TunnelClaimsCheck(ctx, machine));
  CompetingTunnelChecks(ctx, machine, out);
  out.push_back(PFResidueCheck(ctx, machine));
  // Must run after every group has added its checks, since the empty placeholders would otherwise
  // appear as nameless lines.
  std::erase_if(out, [](const doctor::Check& c) { return c.Name.empty(); });
  return out;
}

}  // namespace trelm::platformcheck
