/*
 * Turns a Core start-failure code into text for a person: a headline, then steps as bullet lines.
 * annotateCoreStartFailure takes the code from a failed call, gathers facts from the configuration
 * and the port 53 holders, and puts the advice above the error; updateStartFailureNote puts a lead
 * sentence above the same advice. Both go through coreStartFailureAdvice, which picks the port
 * advice or the per-code table and adds the closing steps. An empty string means no advice
 * throughout, and callers test for it.
 */
#include "cli/guardian/start_failure_advice.h"

#include <cctype>

#include "base/file.h"
#include "base/strings.h"
#include "cli/guardian/lifecycle_errors.h"
#include "config/config.h"
#include "corestartfailure/corestartfailure.h"
#include "guardianapi/client.h"
#include "tunnel/link.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kCoreLogCommand = "sudo tail -50 /var/log/trelm.log";
constexpr std::string_view kCorePrefix = "core_";

// One answer before it becomes text. The steps here are those particular to the failure;
// coreStartFailureAdvice appends the log command and, if the flag is set, the other servers.
struct Advice {
  std::string headline;
  std::vector<std::string> steps;
  bool offers_other_servers = false;
};

// The current server split at its last ":"; the host without brackets.
struct HostPort {
  std::string host;
  std::string port;
  bool has_port = false;
};

// Splitting at the last colon lets an IPv6 host keep its own: "[2001:db8::5]:443" and
// "2001:db8::5:443" both give host "2001:db8::5" and port "443". Without a colon the whole text is
// the host and has_port stays false.
HostPort splitCurrent(std::string_view current) {
  HostPort out;
  const auto colon = current.rfind(':');
  std::string_view host = current;
  if (colon != std::string_view::npos) {
    host = current.substr(0, colon);
    out.port = std::string(current.substr(colon + 1));
    out.has_port = true;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  out.host = std::string(host);
  return out;
}

// Decides the lead sentence of an update note. The prefix test takes in the plain undetermined
// code and its "_udp_transport" and "_local_dial" forms.
bool isTunnelOutcome(std::string_view code) {
  return code == "tunnel_unreachable" || code == "tunnel_handshake_failed" ||
         code == "tunnel_local_route" || code.starts_with("tunnel_unhealthy_undetermined");
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for a negative char, so each byte goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameServerName(std::string_view a, std::string_view b) {
  return lowered(base::TrimSpace(a)) == lowered(base::TrimSpace(b));
}

// The text in portHeldAdvice spells out 53 by itself, so a change here needs one there too.
constexpr std::uint16_t kDNSPort = 53;

// A Core that could not start while another program holds the DNS port: that program is the
// cause whatever the Core's own code says.
Advice portHeldAdvice(const std::vector<sockaudit::PortHolder>& holders) {
  std::string stop = "Stop it: sudo kill";
  for (const auto& holder : holders) stop += " " + std::to_string(holder.PID);
  return {"trelm could not start: another program holds port 53, which trelm needs for this Mac's DNS: " +
              portHoldersLabel(holders) + ". ",
          {stop + " (or turn off the service that starts it)", "Then: trelm up"},
          false};
}

// The table of wordings, matched on the whole code, so the order of the branches does not matter.
// Each branch has a wording for an unknown server if it would otherwise name one. Headlines end in
// ". " and the tests compare that trailing space too.
Advice adviceFor(std::string_view code, const startFailureServers& servers) {
  const std::string& current = servers.current;
  const bool known = !current.empty();
  const HostPort hp = splitCurrent(current);
  const bool self_check = !hp.host.empty() && hp.has_port && !hp.port.empty();
  // The host comes from a share link and these commands are offered for copy and paste.
  const std::string shell_host = shellQuoteForAdvice(hp.host);
  // Built even when a part is missing, where it would read "nc -z '' ''", so use it only behind
  // self_check.
  const std::string check = "nc -z " + shell_host + " " + shellQuoteForAdvice(hp.port);
  const std::string prefix = "trelm could not start: ";
  if (code == "tunnel_unreachable") {
    return {prefix + (known ? "trelm cannot reach server " + current : "trelm cannot reach your server") +
                " — no TCP connection came up to that address. ",
            {"That machine may be down or may have changed IP, or this machine's own network may "
             "be broken" +
             (self_check ? ". Check for yourself: " + check : std::string())},
            true};
  }
  if (code == "tunnel_handshake_failed") {
    return {prefix + (known ? "server " + current + " answers on its TCP port" : "your server answers") +
                ", but the tunnel did not come up inside the start window. ",
            {"That machine is alive — what to check is this link, the credentials, the SNI, or "
             "interference on the path, not whether that machine has stopped"},
            true};
  }
  // The one tunnel code that does not offer other servers: the server answers a direct dial, so
  // the steps look at routing on this machine.
  if (code == "tunnel_local_route") {
    return {prefix + (known ? "server " + current + " answers" : "your server answers") +
                " when trelm dials it straight out of the network interface, but not along the "
                "route the tunnel takes on this machine. ",
            {"Something on this machine sends traffic for that server elsewhere — another VPN "
             "that is connected, or a route an earlier run left behind. Turn the other VPN off, "
             "then trelm up",
             hp.host.empty()
                 ? "To see where that traffic goes, look up the route to your server's address"
                 : "To see where that traffic goes: route -n get " + shell_host +
                       " — the interface it names is where the tunnel went"},
            false};
  }
  // No nc command here even when host and port are known, because a TCP check says nothing about a
  // server that speaks UDP.
  if (code == "tunnel_unhealthy_undetermined_udp_transport") {
    return {prefix +
                "the tunnel did not come up, and trelm could not tell whether that server is "
                "still there — it runs a UDP transport (hysteria2/QUIC), which a single TCP dial "
                "cannot observe. ",
            {known ? "To confirm that machine is alive, try ping or ssh: " + shell_host
                   : "To confirm that machine is alive, try ping or ssh"},
            true};
  }
  // The two steps are the two outcomes of one route lookup: no route means switching servers is
  // useless, a route means it may help. The offer of other servers is kept for the second.
  if (code == "tunnel_unhealthy_undetermined_local_dial") {
    return {prefix + "the tunnel did not come up, and trelm " +
                (known ? "could not tell whether server " + current + " is still there"
                       : "could not tell whether that server is still there") +
                " — that diagnostic dial failed on this machine. ",
            {"First check trelm's own direct egress: route -n get -ifscope <your NIC> 1.1.1.1; "
             "if the reply is not in table, what is broken is trelm's direct dialer on this "
             "machine, and switching servers will not help",
             "if it does answer with a route, this machine most likely cannot resolve that "
             "server's hostname — and for that one, switching servers really does help"},
            true};
  }
  if (code == "tunnel_unhealthy_undetermined") {
    return {prefix +
                "the tunnel did not come up, and trelm could not tell whether that server is "
                "still there (the diagnostic itself did not complete). ",
            {"To check that server yourself: " +
             (self_check ? check : std::string("start by checking the server link in your config"))},
            true};
  }
  // From here on the failures lie on this machine and carry no steps of their own, so the log
  // command added later is the only bullet.
  if (code == "hijack_failed") {
    return {prefix + "the TUN came up, but hijacking the default route failed. ", {}, false};
  }
  if (code == "config_unusable") {
    return {prefix +
                "trelm cannot use what is in the config (one of the rules, CIDRs, hosts "
                "entries, or the server link is bad). After fixing it, trelm down && trelm up. ",
            {},
            false};
  }
  if (code == "tun_open_failed") {
    return {prefix + "could not open the TUN device (permissions, or the device is in use). ",
            {},
            false};
  }
  if (code == "provision_failed") {
    return {prefix +
                "could not unpack the embedded transport binary into data_dir (most likely the "
                "disk is full or that directory is not writable). ",
            {},
            false};
  }
  if (code == "config_unreadable") {
    return {prefix +
                "trelm could not read its config file — most likely trelm has not been set up "
                "on this machine yet, or the file is not readable. To set it up: sudo trelm "
                "setup <your link>. ",
            {},
            false};
  }
  // Catches "other" and any code that IsKnownCode accepts but that has no branch above, so a newly
  // known code still gets a headline.
  return {prefix + "Core reported a start failure this version of trelm has no specific "
                   "wording for. ",
          {},
          false};
}

}  // namespace

std::string otherServersLabel(const std::vector<otherServerForAdvice>& others) {
  std::vector<std::string> labels;
  for (const auto& other : others) {
    std::string label(base::TrimSpace(other.name));
    const std::string host(base::TrimSpace(other.host));
    if (!host.empty() && lowered(host) != lowered(label)) label += " (" + host + ")";
    labels.push_back(std::move(label));
  }
  return base::JoinStrings(labels, ", ");
}

std::string shellQuoteForAdvice(std::string_view name) {
  // An empty name starts as not plain, so it comes out as '' and still counts as an argument
  // instead of vanishing from the command.
  bool plain = !name.empty();
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
        c != ':') {
      plain = false;
    }
  }
  if (plain) return std::string(name);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the name closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : name) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Does not report errors: an unreadable or unparsable file gives back empty facts, and the advice
// then uses its wordings for an unknown server.
startFailureServers readStartFailureServers(const std::string& config_path) {
  startFailureServers out;
  auto bytes = base::ReadFile(config_path);
  if (!bytes) return out;
  auto config = config::Parse(*bytes, config_path);
  if (!config) return out;
  if (auto host = tunnel::ServerHost(config->server); host && !host->empty()) {
    auto port = tunnel::ServerPort(config->server);
    // A missing or zero port leaves the host alone, so splitCurrent finds no port to put into a
    // check command.
    out.current = port && *port > 0 ? *host + ":" + std::to_string(*port) : *host;
  }
  for (const auto& server : config->servers) {
    // Names are compared trimmed and without regard to case, so "current: HOME" excludes the entry
    // "home" from the others.
    if (sameServerName(server.name, config->current)) continue;
    auto host = tunnel::ServerHost(server.link);
    // A link that yields no host still keeps its entry, with an empty host; the label then shows
    // the name only.
    out.others.push_back({server.name, host ? *host : ""});
  }
  return out;
}

// A failed lookup looks the same as a free port, and the advice then falls back to the code's own
// wording.
std::vector<sockaudit::PortHolder> dnsPortHolders() {
  auto holders = sockaudit::PortHolders(kDNSPort);
  if (!holders) return {};
  // Only the exact name "trelm" is dropped. A holder whose name is empty stays and is printed as
  // "a program" with its PID.
  std::erase_if(*holders, [](const sockaudit::PortHolder& holder) { return holder.Name == "trelm"; });
  return *holders;
}

std::string portHoldersLabel(const std::vector<sockaudit::PortHolder>& holders) {
  std::string out;
  for (const auto& holder : holders) {
    if (!out.empty()) out += ", ";
    out += (holder.Name.empty() ? std::string("a program") : holder.Name) + " (PID " + std::to_string(holder.PID) + ")";
  }
  return out;
}

// Checks the prefix, then the bare code, and only then builds text. The steps keep a fixed order:
// those of the failure, the log command, the other servers.
std::string coreStartFailureAdvice(std::string_view guardian_code,
                                   const startFailureServers& servers) {
  // The comparison is case-sensitive, so "CORE_tunnel_unreachable" gets no advice.
  if (!guardian_code.starts_with(kCorePrefix)) return "";
  const std::string_view code = guardian_code.substr(kCorePrefix.size());
  if (!corestartfailure::IsKnownCode(code)) return "";
  // One foreign holder of the DNS port is enough to replace the wording of any known code.
  Advice advice = servers.dns_port_holders.empty() ? adviceFor(code, servers) : portHeldAdvice(servers.dns_port_holders);
  advice.steps.push_back("Full reason: " + std::string(kCoreLogCommand));
  if (advice.offers_other_servers && !servers.others.empty()) {
    // With a single other server the command can be pasted as it is, its name quoted if needed;
    // with several, the person has to choose, so a placeholder stands in.
    const std::string command = servers.others.size() == 1
                                    ? "trelm server use " + shellQuoteForAdvice(servers.others[0].name)
                                    : "trelm server use <name>";
    advice.steps.push_back("You have another server configured: " +
                           otherServersLabel(servers.others) + " — " + command);
  }
  std::string text = advice.headline;
  for (const auto& step : advice.steps) text += "\n  · " + step;
  return text;
}

// Success goes straight back. A failure without a code, or with one that gives no advice, is
// returned as it came.
base::Status annotateCoreStartFailure(base::Status err, const std::string& config_path) {
  if (err) return err;
  // Stays empty when the error carries neither detail, which ends in no advice.
  std::string code;
  if (const auto* http = base::As<guardianapi::HTTPError>(err.error())) {
    code = http->Code;
  } else if (const auto* attention = base::As<guardianAttention>(err.error())) {
    code = attention->code;
  }
  startFailureServers facts = readStartFailureServers(config_path);
  // The port lookup runs only for Core codes, as its result could not be used for others.
  if (code.starts_with(kCorePrefix)) facts.dns_port_holders = dnsPortHolders();
  const std::string advice = coreStartFailureAdvice(code, facts);
  if (advice.empty()) return err;
  // The error itself is handed to Errorf, not just its message, so callers can still find the
  // HTTPError in the result with base::As.
  return base::Fail(base::Errorf("{}\n{}", advice, err.error()));
}

// Takes the bare code, without "core_", and adds the prefix itself before asking for the advice.
// With rolled_back set, the lead speaks of the new version that failed; without it, of the
// previous version that failed as well.
std::string updateStartFailureNote(std::string_view code, const startFailureServers& servers,
                                   bool rolled_back) {
  // Tested before the lead is chosen, so a lead sentence does not appear without advice below it.
  if (!corestartfailure::IsKnownCode(code)) return "";
  std::string lead;
  if (isTunnelOutcome(code)) {
    lead = rolled_back
               ? "Why: during the switch the new version could not bring up the tunnel. That "
                 "points at your server or the path to it, not the update itself; try updating "
                 "again later."
               : "Why protection is blocked: the previous version could not bring up the tunnel "
                 "either. That points at your server or the path to it, not the update itself.";
  } else {
    lead = rolled_back ? "Why: the new version could not start on this machine."
                       : "Why protection is blocked: the previous version could not start either.";
  }
  return lead + "\n" + coreStartFailureAdvice(std::string(kCorePrefix) + std::string(code), servers);
}

}  // namespace trelm::cli
