/*
 * Produces the texts `setup` and its relatives show or install: warnings about a typed link, links
 * made fit for display, refusals of misplaced arguments, the report of a transport change and the
 * Guardian's command line. Nothing here prints or writes; callers get strings or a status. Text
 * that came from a user or a configuration passes through terminalSafe before it enters a message.
 * The change report sends each link through redactLink, which hides credentials inside envelopes
 * too.
 */
#include "cli/setup/setup_links.h"


#include "base/strings.h"
#include "cli/shared/terminal_text.h"
#include "install/guardian_service.h"
#include "linkkind/kind.h"
#include "setup/links.h"
#include "trelmlink/code.h"
#include "tunnel/link_internal.h"

namespace trelm::cli {

std::string rawLinkRisk(std::string_view argument) {
  if (linkkind::Kind(argument) == linkkind::kBrook && !argument.starts_with("brook://")) return "";
  return "⚠ That is a bare link carrying a cleartext credential, and it is now in your shell history; treat it "
         "like a password. A trelm server gives you a trelm:// link instead (on the server: trelm server link)";
}

// Judges a plain link. An envelope is not opened here, so callers pass the link found inside it.
std::string protocolAdvisory(std::string_view link) {
  const std::string kind = linkkind::Kind(link);
  if (kind == linkkind::kHysteria2) {
    // A plain text search over the whole link: `obfs=` silences the tip whatever value follows it.
    if (link.find("obfs=") != std::string_view::npos) return "";
    return "💡 hysteria2 is the fast lane (UDP/QUIC). Bare QUIC gets identified by SNI and throttled on some\n"
           "   networks (China Telecom, for one); turn on salamander obfuscation on the server side and add\n"
           "   ?obfs=salamander&obfs-password=<pw> to the link.";
  }
  if (kind != linkkind::kVmess && kind != linkkind::kTrojan && kind != linkkind::kShadowsocks) return "";
  return "⚠ The " + kind +
         " protocol holds up poorly against today's heavy DPI and active probing\n"
         "   (detected 80-95% of the time by the GFW since 2025), and it also makes the server IP more likely\n"
         "   to be blocked by various services' risk controls (Claude/OpenAI/Google among them).\n"
         "   It works fine as a client; but under heavy blocking, or when you need AI services to stay reachable,\n"
         "   move the server side to VLESS-REALITY (the most covert option) and add hysteria2 on top as the fast\n"
         "   lane (UDP; see docs/guide/multi-transport-guide.md).";
}

std::string redactLink(std::string_view link) {
  const std::string_view trimmed = base::TrimSpace(link);
  if (isLinkEnvelope(trimmed)) {
    // An envelope that does not decode falls through to the last line and is redacted as if it
    // were a plain link.
    if (auto inner = trelmlink::DecodeAll(trimmed)) {
      std::vector<std::string> shown;
      // The qualified name matters: a bare redactLink would call this function again. Redaction
      // comes first, on the link as it was decoded, and the terminal filter then works on what
      // will be shown.
      for (const std::string& each : *inner) shown.push_back(terminalSafe(tunnel::detail::redactLink(each)));
      return base::JoinStrings(shown, ", ");
    }
  }
  return terminalSafe(tunnel::detail::redactLink(trimmed));
}

base::Status checkSetupArgs(const std::vector<std::string>& args) {
  // args holds what is left after flag parsing, the link first. An empty list passes, so a missing
  // link is not reported here.
  if (args.size() <= 1) return base::Ok();
  for (std::size_t i = 1; i < args.size(); ++i) {
    // All extras are searched for a flag before any are counted: a link, a second link and then
    // `--udp` gets the flag message, which names the actual mistake, and not the count.
    if (!args[i].starts_with("-")) continue;
    const std::string flag = terminalSafe(args[i]);
    return base::Fail(base::Errorf(
        "{} was written after the link, so it would be silently ignored (flags must come before the link).\n"
        "Write it like this: sudo trelm setup {} '<value>' '<link>'",
        flag, flag));
  }
  return base::Fail(base::Errorf(
      "trelm setup takes exactly one link, but {} extra argument(s) were given; flags, if any, must come before the "
      "link",
      args.size() - 1));
}

std::vector<std::string> transportChangeLines(const setup::TransportsBefore& before,
                                              const std::vector<std::string>& links,
                                              std::string_view udp_transport) {
  std::vector<std::string> lines;
  // The main transport before the change is Server if set, otherwise the first of Transports,
  // otherwise empty. links must not be empty, as its front is the new main transport.
  const std::string old_main =
      !before.Server.empty() ? before.Server : (before.Transports.empty() ? "" : before.Transports.front());
  const std::string& new_main = links.front();
  // Whole strings are compared, before redaction: two links that differ only in their password are
  // reported as a change even though both sides may look alike on screen.
  lines.push_back(old_main == new_main ? "• Main transport unchanged: " + redactLink(new_main)
                                       : "• Main transport: " + redactLink(old_main) + " → " + redactLink(new_main));
  // The count includes the main transport, so one main link and one fallback read as 2.
  if (links.size() > 1) lines.push_back("• " + std::to_string(links.size()) + " transports in the failover list");
  if (!udp_transport.empty()) {
    lines.push_back(udp_transport == before.UDPTransport
                        ? "• UDP transport unchanged: " + redactLink(udp_transport)
                        : "• UDP transport: " + redactLink(before.UDPTransport) + " → " + redactLink(udp_transport));
  } else if (!before.UDPTransport.empty()) {
    // No new UDP link was given, so the old one stays in the configuration. A host comes back when
    // that link belongs to the server being left: old UDP and old main on one host, new main on
    // another. Otherwise the link is just reported as kept, and without an old one no UDP line
    // appears.
    if (auto host = setup::StaleUDPTransport(before, new_main)) {
      lines.push_back("⚠ The UDP transport still points at the old server " + terminalSafe(*host) +
                      " — it came with the previous machine, which is no longer your exit");
      lines.push_back(
          "  Consequence: UDP (WeChat voice, QUIC, NTP) gets blocked fail-closed across the board, while trelm "
          "status still says Protected");
      lines.push_back(
          "  What to do: re-run setup with the new server's UDP link — sudo trelm setup --udp <hysteria2://…> "
          "<trelm://…> (the flag MUST come before the link),");
      lines.push_back(
          "        or delete the udp.transport line from /etc/trelm/config.yaml (UDP then moves to the main "
          "transport)");
    } else {
      lines.push_back("• UDP transport left as it was: " + redactLink(before.UDPTransport));
    }
  }
  lines.push_back("• Everything else in the config (routing policy, mode, lists…) is untouched");
  return lines;
}

std::string buildExecStartWith(std::string_view platform, std::string_view executable,
                               std::string_view config_path, std::string_view installed_guardian) {
  // Only this branch uses installed_guardian; executable, which may be a copy run from a temporary
  // folder, is ignored here. Any platform other than darwin and windows gets the last form, with a
  // log file.
  if (platform == "darwin") {
    return std::string(installed_guardian) + " guardian --config " + std::string(config_path) +
           " --listen-dns 127.0.0.1:53";
  }
  if (platform == "windows") return install::WindowsGuardianCommandLine(executable, config_path);
  return std::string(executable) + " guardian --config " + std::string(config_path) +
         " --log-file /var/log/trelm-guard.err.log";
}

}  // namespace trelm::cli
