/*
 * Turns a start failure code into a headline with bullet lines. One function digests the server
 * list into a current address and labels for the others; the hint then strips the code's prefix,
 * looks up the wording for the reason, appends the log line and, where the wording allows it, the
 * other servers. An unknown reason ends in no hint instead of a vague one. Nothing is kept between
 * calls, but texts are localized as they are built, so the language must be set beforehand.
 */
#include "core/state/start_failure_hint.h"

#include "base/strings.h"
#include "core/texts/localization.h"

namespace trelm::menu {
namespace {

struct hostPortParts {
  std::string host;
  std::string port;
};

// Cuts at the last colon, as an IPv6 host holds colons itself: "[2001:db8::1]:443" gives host
// 2001:db8::1 and port 443. Without a colon the whole text is the host and the port is empty.
// Neither part is validated.
hostPortParts splitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), ""};
  // Square brackets are stripped at both ends, so the bare address goes into the nc, route and
  // ping hints.
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return {std::string(host), std::string(text.substr(colon + 1))};
}

// What one reason says: the headline (with and without a known current server), its hint
// lines and whether the other servers are named.
struct hintWording {
  std::string headline;
  std::vector<std::string> lines;
  // Set where another server may help; coreStartFailureHint adds that line just when there are
  // others.
  bool namesOthers = false;
};

// Picks between two whole sentences instead of splicing in "your server", so each can be
// translated as one text. The address replaces {0} in the first; the second has no placeholder.
std::string headlineFor(bool known, std::string_view withServer, std::string_view without,
                        const std::string& hostPort) {
  return known ? localized(withServer, {hostPort}) : localized(without);
}

// Each reason is compared in full, so the order of the branches does not matter, even where one
// name begins another. An empty hostPort means the current server is unknown.
std::optional<hintWording> wordingFor(std::string_view reason, const std::string& hostPort) {
  const bool known = !hostPort.empty();
  const std::string host = coreStartFailureHostOnly(hostPort);
  if (reason == "tunnel_unreachable") {
    // The self-check suffix joins the same bullet; it is empty when host or port is missing, and
    // the sentence is complete without it.
    return hintWording{
        headlineFor(known,
                    "trelm could not start: trelm cannot reach {0} — no TCP connection was "
                    "established to that address.",
                    "trelm could not start: trelm cannot reach your server — no TCP connection "
                    "was established to that address.",
                    hostPort),
        {localized("That machine may be down or may have changed IP, but this Mac's own network "
                   "could be at fault too.") +
         coreStartFailureSelfCheckSuffix(hostPort)},
        true};
  }
  if (reason == "tunnel_handshake_failed") {
    return hintWording{
        headlineFor(known,
                    "trelm could not start: {0} is answering on TCP, but the tunnel did not come "
                    "up within the start-up window.",
                    "trelm could not start: your server is answering on TCP, but the tunnel did "
                    "not come up within the start-up window.",
                    hostPort),
        {localized("That machine is alive — look at the link, its credentials, the SNI, or "
                   "interference on the way, not at whether the server is down.")},
        true};
  }
  if (reason == "tunnel_local_route") {
    // The wording blames a route on this Mac, so other servers are not offered. It is held in a
    // variable because the route command below needs a host and is added just when one is known.
    hintWording wording{
        headlineFor(known,
                    "trelm could not start: {0} answers when trelm dials it straight out of the "
                    "network interface, but not along the route the tunnel takes on this Mac.",
                    "trelm could not start: your server answers when trelm dials it straight out "
                    "of the network interface, but not along the route the tunnel takes on this "
                    "Mac.",
                    hostPort),
        {localized("Something on this Mac sends traffic for that server elsewhere — another VPN "
                   "that is connected, or a route an earlier run left behind. Turn the other VPN "
                   "off, then turn trelm on again.")},
        false};
    if (known) {
      wording.lines.push_back(localized(
          "To see where that traffic goes: route -n get {0} — the interface it names is where "
          "the tunnel went.",
          {host}));
    }
    return wording;
  }
  if (reason == "tunnel_unhealthy_undetermined_udp_transport") {
    // The headline names no server, so it has one form; a known host shows up in the bullet
    // instead.
    return hintWording{
        localized("trelm could not start: the tunnel did not come up, and trelm could not tell "
                  "whether that server is still there — it runs a UDP transport (hysteria2/QUIC), "
                  "which a single TCP probe cannot observe."),
        {known ? localized("To confirm that machine is alive, try ping or ssh to {0}", {host})
               : localized("To confirm that machine is alive, try ping or ssh to it")},
        true};
  }
  if (reason == "tunnel_unhealthy_undetermined_local_dial") {
    return hintWording{
        headlineFor(known,
                    "trelm could not start: the tunnel did not come up, and trelm could not tell "
                    "whether {0} is still there — its probe failed on this Mac before any SYN "
                    "left it.",
                    "trelm could not start: the tunnel did not come up, and trelm could not tell "
                    "whether that server is still there — its probe failed on this Mac before any "
                    "SYN left it.",
                    hostPort),
        {localized("First check trelm's own direct route: route -n get -ifscope <your interface> "
                   "1.1.1.1 — if it says \"not in table\", trelm's direct path on this Mac is "
                   "broken and switching servers will not help."),
         localized("If the route is there, this Mac most likely cannot resolve that server's "
                   "host name — for that one, switching servers does help.")},
        true};
  }
  if (reason == "tunnel_unhealthy_undetermined") {
    return hintWording{
        localized("trelm could not start: the tunnel did not come up, and trelm could not tell "
                  "whether that server is still there (the check itself did not complete)."),
        {coreStartFailureNCCheckable(hostPort)
             ? localized("To check the server yourself: {0}", {coreStartFailureNCCommand(hostPort)})
             : localized("Check that the server link in the configuration is still right")},
        true};
  }
  struct fixedWording {
    std::string_view reason;
    std::string_view headline;
  };
  // Reasons that need no server and no bullet of their own. The entry "other" is matched like the
  // rest and is no catch-all: a reason not found here gives no wording.
  static constexpr fixedWording kFixed[] = {
      {"config_unusable",
       "trelm could not start: a rule, CIDR, hosts entry or server link in the configuration is "
       "unusable. Fix it, then turn trelm off and on again."},
      {"config_unreadable",
       "trelm could not start: it could not read its configuration file — most likely trelm has "
       "not been set up on this Mac yet, or the file is not readable. To set it up: sudo trelm "
       "setup <your link>."},
      {"provision_failed",
       "trelm could not start: the embedded transport binary could not be unpacked into data_dir "
       "(usually a full disk or an unwritable directory)."},
      {"tun_open_failed",
       "trelm could not start: the TUN device could not be opened (permissions, or the device is "
       "in use)."},
      {"hijack_failed",
       "trelm could not start: the TUN came up but hijacking the default route failed."},
      {"other",
       "trelm could not start: Core reported a failure this version of trelm has no specific "
       "wording for."},
  };
  for (const auto& fixed : kFixed) {
    if (reason == fixed.reason) return hintWording{localized(fixed.headline), {}, false};
  }
  return std::nullopt;
}

}  // namespace

CoreStartFailureServers coreStartFailureServers(const std::vector<CoreStartFailureServer>& list) {
  CoreStartFailureServers digest;
  for (const auto& server : list) {
    if (server.isCurrent) {
      // A current entry overwrites what an earlier one left, even when it has no host, so the last
      // current entry decides.
      if (server.host.empty()) {
        digest.currentHostPort.clear();
      } else if (server.port < 1) {
        digest.currentHostPort = server.host;
      } else {
        digest.currentHostPort = server.host + ":" + std::to_string(server.port);
      }
      continue;
    }
    if (server.host.empty() || base::EqualFold(server.host, server.name)) {
      digest.others.push_back(server.name);
    } else {
      digest.others.push_back(server.name + " (" + server.host + ")");
    }
  }
  return digest;
}

std::string coreStartFailureHostOnly(std::string_view hostPort) {
  return splitHostPort(hostPort).host;
}

bool coreStartFailureNCCheckable(std::string_view hostPort) {
  const auto parts = splitHostPort(hostPort);
  return !parts.host.empty() && !parts.port.empty();
}

std::string coreStartFailureNCCommand(std::string_view hostPort) {
  // Expects coreStartFailureNCCheckable to hold; with a part missing the command would lack an
  // argument.
  const auto parts = splitHostPort(hostPort);
  return "nc -z " + parts.host + " " + parts.port;
}

std::string coreStartFailureSelfCheckSuffix(std::string_view hostPort) {
  if (!coreStartFailureNCCheckable(hostPort)) return "";
  return " " + localized("Check it yourself: {0}", {coreStartFailureNCCommand(hostPort)});
}

std::optional<std::string> coreStartFailureHint(const std::optional<std::string>& code,
                                                const CoreStartFailureServers& servers) {
  constexpr std::string_view kPrefix = "core_";
  // The prefix is case-sensitive. A bare "core_" passes here but leaves an empty reason, which has
  // no wording.
  if (!code || !code->starts_with(kPrefix)) return std::nullopt;
  const std::string_view reason = std::string_view(*code).substr(kPrefix.size());
  auto wording = wordingFor(reason, servers.currentHostPort);
  if (!wording) return std::nullopt;
  // Goes after the reason's own bullets and before the other servers, so a hint has at least this
  // bullet.
  wording->lines.push_back(localized("Full reason: {0}", {"sudo tail -50 /var/log/trelm.log"}));
  if (wording->namesOthers && !servers.others.empty()) {
    wording->lines.push_back(
        localized("You also have another server configured: {0} — switch to it in Servers…",
                  {base::JoinStrings(servers.others, ", ")}));
  }
  std::string text = wording->headline;
  for (const auto& line : wording->lines) text += "\n  • " + line;
  return text;
}

}  // namespace trelm::menu
