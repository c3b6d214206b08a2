#include "serverhost/links.h"

#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "trelmlink/code.h"

namespace trelm::serverhost {
namespace {

constexpr std::string_view kVless = "vless://";
constexpr std::string_view kHysteria2Schemes[] = {"hysteria2://", "hy2://"};

// The scheme and the rest of a bare hysteria2 link whose user part is non-empty.
struct hysteria2Parts {
  // The views point into the link given to splitHysteria2Link, so that text must outlive them.
  std::string_view scheme;
  std::string_view password;
  std::string_view after;  // from the "@" on
};

std::optional<hysteria2Parts> splitHysteria2Link(std::string_view link) {
  for (std::string_view scheme : kHysteria2Schemes) {
    if (!link.starts_with(scheme)) continue;
    const std::string_view rest = link.substr(scheme.size());
    const auto at = rest.find('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    return hysteria2Parts{scheme, rest.substr(0, at), rest.substr(at)};
  }
  return std::nullopt;
}

std::string_view stripBrackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

}  // namespace

// The port is not checked to be a number: "host:abc" gives "abc". A bare "9999" has no colon and
// gives "".
std::string listenPort(std::string_view listen) {
  if (auto split = base::SplitHostPort(listen); split && !split->port.empty()) return split->port;
  // The size test keeps a lone ":" from passing as a port.
  if (listen.size() > 1 && listen.starts_with(':')) return std::string(listen.substr(1));
  return {};
}

std::int64_t shownPort(const serverConfig& cfg) { return cfg.Port > 0 ? cfg.Port : 443; }

std::string serverFirewallHint(std::string_view listen) {
  const std::string port = listenPort(listen);
  if (port.empty()) return {};
  return fmt::format(
      "if the VPS has a firewall, make sure TCP {0} is open; with ufw: sudo ufw allow {0}/tcp", port);
}

// Reality and hysteria2 records take the port from Port, other types from Listen. The UDP link is
// what marks a reality record as having a second lane.
std::string serverFirewallHintFor(const serverConfig& cfg) {
  const std::int64_t port = shownPort(cfg);
  if (cfg.Type == "reality" && !cfg.UDPLink.empty()) {
    // The UDP lane listens on the same port: a hint naming TCP alone leaves it closed.
    return fmt::format(
        "if the VPS has a firewall, open TCP {0} and UDP {0} (UDP carries the hysteria2 lane; "
        "both ufw and the cloud security group); ufw: sudo ufw allow {0}/tcp && sudo ufw allow "
        "{0}/udp",
        port);
  }
  if (cfg.Type == "reality") {
    return fmt::format(
        "if the VPS has a firewall, open TCP {0} (both ufw and the cloud security group); ufw: "
        "sudo ufw allow {0}/tcp",
        port);
  }
  if (cfg.Type == "hysteria2") {
    return fmt::format(
        "if the VPS has a firewall, open UDP {0} (hysteria2 runs over QUIC/UDP; both ufw and the "
        "cloud security group); ufw: sudo ufw allow {0}/udp",
        port);
  }
  return serverFirewallHint(cfg.Listen);
}

// Picks protocols by the same tests as the hint, but always yields a rule: Listen "9999" has no
// readable port, so the hint is empty while the rule falls back to "443/tcp".
std::vector<std::string> serverUFWRules(const serverConfig& cfg) {
  const std::string port = std::to_string(shownPort(cfg));
  if (cfg.Type == "reality") {
    std::vector<std::string> rules{port + "/tcp"};
    if (!cfg.UDPLink.empty()) rules.push_back(port + "/udp");
    return rules;
  }
  if (cfg.Type == "hysteria2") return {port + "/udp"};
  const std::string listen_port = listenPort(cfg.Listen);
  return {(listen_port.empty() ? std::string("443") : listen_port) + "/tcp"};
}

// 24 bytes encode to 24 / 3 * 4 = 32 characters with no padding. A short read is an error, so a
// password with less randomness is never handed out.
base::Result<std::string> randomPassword() {
  const std::string bytes = base::RandomBytes(24);
  if (bytes.size() != 24) return base::Fail(base::Error("generating a password: short read"));
  return base::kBase64RawURL.Encode(bytes);
}

std::string uuidFromVlessLink(std::string_view link) {
  if (!link.starts_with(kVless)) return {};
  const std::string_view rest = link.substr(kVless.size());
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return {};
  return std::string(rest.substr(0, at));
}

std::string swapVlessUUID(std::string_view link, std::string_view uuid) {
  if (!link.starts_with(kVless)) return std::string(link);
  const std::string_view rest = link.substr(kVless.size());
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::string(link);
  return fmt::format("{}{}{}", kVless, uuid, rest.substr(at));
}

std::string passwordFromHysteria2Link(std::string_view link) {
  // Needs a name of its own: the parts below are views into it and would dangle on a temporary.
  const std::string bare = mustDecodeTrelmLink(link);
  const auto parts = splitHysteria2Link(bare);
  return parts ? std::string(parts->password) : std::string();
}

std::string swapHysteria2Password(std::string_view link, std::string_view password) {
  const std::string bare = mustDecodeTrelmLink(link);
  const auto parts = splitHysteria2Link(bare);
  if (!parts) return {};
  return fmt::format("{}{}{}", parts->scheme, password, parts->after);
}

std::string linkURLHost(std::string_view link) {
  auto url = base::ParseURL(link);
  if (!url) return {};
  return url->Hostname();
}

base::Result<std::string> trelmServerLink(std::string_view host_in, const serverConfig& cfg) {
  std::string_view host = base::TrimSpace(host_in);
  if (host.empty()) return base::Fail(base::Error("host must not be empty"));
  if (host.find("://") != std::string_view::npos) {
    return base::Fail(base::Error("host takes just a public address or domain, with no scheme"));
  }
  // A bare IPv6 address such as 2001:db8::1 does not split into host and port, so it gets past
  // this test.
  if (auto split = base::SplitHostPort(host); split && !split->host.empty() && !split->port.empty()) {
    return base::Fail(base::Errorf(
        "host must not carry a port; the port comes from the server's listen ({})", cfg.Listen));
  }
  const std::string port = listenPort(cfg.Listen);
  if (port.empty()) {
    return base::Fail(base::Errorf("the port could not be derived from listen={}", base::Quote(cfg.Listen)));
  }
  // With the brackets gone, "[2001:db8::1]" and "2001:db8::1" lead to the same link.
  host = stripBrackets(host);
  // A colon still in the host means IPv6, which needs brackets to keep the port apart: 2001:db8::1
  // with 9999 becomes "[2001:db8::1]:9999".
  const std::string address = host.find(':') == std::string_view::npos
                                  ? fmt::format("{}:{}", host, port)
                                  : fmt::format("[{}]:{}", host, port);
  // Escaping keeps the values from breaking the query: the password "a+b&c d" becomes
  // "a%2Bb%26c+d".
  const std::string brook = "brook://server?server=" + base::QueryEscape(address) +
                            "&password=" + base::QueryEscape(cfg.Password);
  return trelmlink::Encode(brook);
}

clientLinks encodedClientLinks(const serverConfig& cfg) {
  clientLinks links;
  if (!cfg.Link.empty()) links.main = trelmlink::Encode(cfg.Link);
  if (!cfg.UDPLink.empty()) links.udp = trelmlink::Encode(cfg.UDPLink);
  return links;
}

// A UDP link of nothing but spaces counts as none. Single quotes make the shell take each link
// literally, so a link must not contain one itself.
std::string setupCommandLine(std::string_view main, std::string_view udp) {
  std::string line = "sudo trelm setup";
  if (!base::TrimSpace(udp).empty()) line += fmt::format(" --udp '{}'", udp);
  line += fmt::format(" '{}'", main);
  return line;
}

std::string setupCommand(std::string_view main, std::string_view udp) {
  if (!udp.empty()) return setupCommandLine(main, udp);
  return fmt::format("sudo trelm setup '{}'", main);
}

// Without a UDP link the text is just the encoded link and a newline, not a command.
std::string clientSetupText(const serverConfig& cfg) {
  const clientLinks links = encodedClientLinks(cfg);
  if (links.udp.empty()) return links.main + "\n";
  return "🔀 reality (TCP, covert) + hysteria2 (UDP, fast) are ready. One command configures the "
         "client for both (split by kind: safe and fast):\n  " +
         setupCommand(links.main, links.udp) + "\n";
}

std::string linkHostDriftNote(std::string_view link_host, std::string_view detected) {
  if (link_host.empty() || detected.empty() || link_host == detected) return {};
  // Only a literal IP address can go stale this way. A domain such as vps.example.com may already
  // point to the new address, so it gets no note.
  if (!base::ParseAddr(link_host)) return {};
  return fmt::format(
      "Note: the links use {}, but this server's public IP is now {}. If its IP changed, move the "
      "links (same keys; each device then adds the new link once):\n  {}trelm server link --host {}",
      link_host, detected, "sudo ", detected);
}

// Has no error result, so callers can pass bare and encoded links alike. When the text holds
// several links, those after the first are dropped.
std::string mustDecodeTrelmLink(std::string_view text) {
  auto links = trelmlink::DecodeAll(text);
  if (!links || links->empty()) return std::string(text);
  return links->front();
}

}  // namespace trelm::serverhost
