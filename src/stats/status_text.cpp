/*
 * Builds the status block as one string, line by line, from a Report. Render fixes the order of
 * the lines and leaves out those with nothing to say, while the helpers above it each produce
 * finished lines that already end in a newline. The judgements about failing rules, the proxy
 * share and the UDP notice come from the report's own methods; this code only words them. An
 * unhealthy tunnel adds a paragraph of advice at the very end.
 */
#include "stats/status_text.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace trelm::stats {
namespace {

// The inner braces take the padding width from statusLabelWidth. An empty label still pads to the
// full width, so a continuation row lines its text up under the row above it.
std::string line(std::string_view label, std::string_view text) {
  return fmt::format("  {:<{}}{}\n", label, statusLabelWidth, text);
}

std::string modeLabel(const std::string& mode) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLabels{{
      {"split", "split (China direct / everything else through the tunnel)"},
      {"global", "global (everything, China included, goes through the tunnel)"},
      {"router", "router (this router and its LAN go through the tunnel)"},
      {"router-global",
       "router · allowlist (this router and its LAN all tunnelled, only the allowlist goes "
       "direct)"},
  }};
  for (const auto& [key, label] : kLabels) {
    if (key == mode) return std::string(label);
  }
  // An unknown mode is shown as it came, so a new mode stays visible before it has a label here.
  return mode;
}

// The wording follows the exact source name, and anything not listed here reads "matched". The
// text lands in the middle of a sentence in failingRulesLines, so it starts in lower case.
std::string ruleActionLabel(std::string_view source) {
  if (source == "user_proxy" || source == "user_proxy_ip") return "forced through the tunnel";
  if (source == "user_direct" || source == "user_direct_ip") return "forced direct";
  if (source == "user_egress") return "handed to an egress";
  if (source == "shared_proxy" || source == "shared_proxy_ip") {
    return "shared rule, forced through the tunnel";
  }
  if (source == "shared_direct" || source == "shared_direct_ip") return "shared rule, forced direct";
  return "matched";
}

std::string viaLine(const Report& report) {
  std::string text = detail::transportWithoutRedundantHost(report.Transport, report.Server);
  // A list of one would only repeat the transport already shown. The failover entries keep their
  // hosts, because that is what tells them apart.
  if (report.Transports.size() > 1) {
    text += "  (failover " + base::JoinStrings(report.Transports, " › ") + ")";
  }
  if (!report.UDPTransport.empty()) {
    text += "  UDP→" + detail::transportWithoutRedundantHost(report.UDPTransport, report.Server);
  }
  return line("Via", text);
}

std::string udpLine(const Report& report) {
  std::string text = fmt::format("mode {}  blocked {}",
                                 report.UDPMode.empty() ? "proxy" : report.UDPMode,
                                 report.UDPBlocked);
  if (!report.UDPNote.empty()) text += "  " + report.UDPNote;
  return line("UDP", text);
}

std::string failingRulesLines(const Report& report) {
  const std::vector<RuleOutcome> failing = report.FailingRules();
  if (failing.empty()) return "";
  std::string out;
  // Stays true only while each failing rule so far has the source "user_egress"; one other source
  // switches the closing advice to the config file.
  bool all_egress = true;
  for (std::size_t i = 0; i < failing.size(); ++i) {
    const RuleOutcome& rule = failing[i];
    all_egress = all_egress && rule.Source == "user_egress";
    // Attempts is not zero here, because FailingRules drops rules without attempts. 8 failures of
    // 10 attempts print as 80%.
    const double percent =
        100.0 * static_cast<double>(rule.Failures) / static_cast<double>(rule.Attempts);
    // The first row alone carries the label, so several rules read as one group.
    out += line(i == 0 ? "Rule" : "",
                fmt::format("{}  {}, {} attempts, {} failed ({:.0f}%)", rule.Rule,
                            ruleActionLabel(rule.Source), rule.Attempts, rule.Failures, percent));
  }
  if (all_egress) {
    return out + line("", "↑ that egress is unreachable (did the SOCKS5 you had open go away?); "
                          "bring it back first — to change it, use trelm egress");
  }
  return out + line("", fmt::format("↑ that path is dead; edit the rules in {}, then trelm down "
                                    "&& trelm up",
                                    report.ConfigPath.empty() ? "your config file"
                                                              : report.ConfigPath));
}

// The text is a format string with one placeholder for the reconnect count, so a literal brace
// added to it would have to be doubled. It begins with a newline, which sets the paragraph apart
// from the lines above.
std::string recoveryHint(std::int64_t restarts) {
  return fmt::format(
      "\n"
      "  ⚠ The tunnel is unhealthy: the server may be blocked, or the network is flapping.\n"
      "    Your real IP is still covered by the kill-switch (losing the outside world\n"
      "    for a moment is the protection working, not a failure).\n"
      "    Until it is back, connections that need the tunnel open and close at once —\n"
      "    ssh says kex_exchange_identification: Connection closed. That is trelm, not a\n"
      "    block on the far end.\n"
      "    Things to try:\n"
      "      · wait ten or twenty seconds and see if it reconnects itself ({} reconnects so "
      "far)\n"
      "      · trelm doctor                to look for a cause\n"
      "      · trelm server list --test    if you have another server; trelm server use <name> "
      "to move to it\n"
      "      · switch to a harder-to-block transport (brook→REALITY), or sudo trelm setup with a "
      "new link\n",
      restarts);
}

}  // namespace

namespace detail {

std::string transportWithoutRedundantHost(const std::string& label, const std::string& server) {
  const auto at = label.find('@');
  if (server.empty() || at == std::string::npos) return label;
  if (std::string_view(label).substr(at + 1) == server) return label.substr(0, at);
  return label;
}

}  // namespace detail

std::string Render(Report report) {
  std::string out = "trelm status\n";
  out += line("Server", fmt::format("{}  (socks {})", report.Server, report.SocksAddr));
  out += line("Tunnel", fmt::format("{}  latency {}ms  reconnects {}",
                                    report.TunnelHealthy ? "● healthy" : "○ unhealthy",
                                    report.LatencyMS, report.Restarts));
  if (!report.Mode.empty()) out += line("Mode", modeLabel(report.Mode));
  if (!report.Transport.empty()) out += viaLine(report);
  out += line("Conns", fmt::format("active {}  proxy {}  direct {}  blocked {}", report.Active,
                                   report.Proxy, report.Direct, report.Blocked));
  out += udpLine(report);
  if (report.DirectFailed > 0 || report.ProxyFailed > 0) {
    out += line("Failed",
                fmt::format("proxy {}  direct {}", report.ProxyFailed, report.DirectFailed));
  }
  const double proxy_percent = 100.0 * report.ProxyRatio();
  // The direct share is what remains of 100, so with no decided connections the line reads 0.0%
  // proxied and 100.0% direct.
  out += line("Split",
              fmt::format("proxy {:.1f}% / direct {:.1f}%", proxy_percent, 100.0 - proxy_percent));
  out += line("Traffic", fmt::format("↑ {}   ↓ {}", HumanBytes(report.BytesUp),
                                     HumanBytes(report.BytesDown)));
  // This is a second line labelled "UDP": udpLine shows the mode and blocked count, this one the
  // notice drawn from the rule outcomes.
  if (const std::string notice = report.UDPNotice(); !notice.empty()) out += line("UDP", notice);
  out += failingRulesLines(report);
  for (std::size_t i = 0; i < report.Warnings.size(); ++i) {
    out += line(i == 0 ? "Notice" : "", WarningText(report.Warnings[i]));
  }
  if (!report.TunnelHealthy) out += recoveryHint(report.Restarts);
  return out;
}

std::string RenderNotRunning() {
  return "trelm is not running.\n  Start it: sudo trelm up        Check it: trelm doctor\n";
}

std::string HumanBytes(std::int64_t n) {
  // Negative numbers also leave here, so -5 gives "-5 B".
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr std::string_view kUnits = "KMGTPE";
  std::int64_t x = n / 1024;
  std::int64_t divisor = 1024;
  std::size_t unit = 0;
  // x is n in whole units and chooses the unit, while divisor keeps the exact scale for the
  // decimal. For 1536, x is 1 and the loop does not run, giving 1536 / 1024 = 1.5 KB. For 1048576,
  // x goes from 1024 to 1 and the unit moves to M. The largest int64 takes five rounds and ends at
  // the last unit, E, with a divisor of 2^60, which still fits.
  while (x >= 1024) {
    x /= 1024;
    divisor *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(divisor),
                     kUnits[unit]);
}

std::string HumanBPS(std::int64_t bps) {
  // The unit is chosen before rounding, so 999999 stays in kB and prints as "1000 kB/s", while
  // 1000000 prints as "1.0 MB/s".
  if (bps >= 1'000'000) return fmt::format("{:.1f} MB/s", static_cast<double>(bps) / 1e6);
  if (bps < 1000) return fmt::format("{} B/s", bps);
  return fmt::format("{:.0f} kB/s", static_cast<double>(bps) / 1e3);
}

}  // namespace trelm::stats
