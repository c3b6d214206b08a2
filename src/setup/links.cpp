/*
 * Extracts hosts, ports and deployment identities from share links and uses them to compare
 * servers and to rewrite links when a server moves. Links are trimmed and opened from their
 * envelope first, then given to the tunnel or URL parser. A link that cannot be read yields no
 * value, 0 or an empty string, and the comparisons return early on it so that two unreadable links
 * never count as the same server.
 */
#include "setup/links.h"

#include <cctype>

#include "base/host_port.h"
#include "base/ip_addr.h"
#include "base/strings.h"
#include "base/url.h"
#include "trelmlink/code.h"
#include "tunnel/link.h"

namespace trelm::setup {
namespace {

bool LooksLikeHost(std::string_view host) {
  if (host.empty()) return false;
  // Addresses are tried first because the colons of an IPv6 address would fail the character check
  // below.
  if (base::ParseAddr(host)) return true;
  bool alnum = false;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // std::isalnum needs an unsigned value, and its answer depends on the locale; the limit of
    // 0x80 keeps it to ASCII, so the bytes of "ü" are refused.
    if (std::isalnum(u) && u < 0x80) {
      alnum = true;
    } else if (c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  // Refuses text made of punctuation alone, such as ".." or "-".
  return alnum;
}

// The plain links of an envelope, or the trimmed text alone.
std::vector<std::string> InnerLinks(std::string_view link) {
  const std::string trimmed(base::TrimSpace(link));
  if (auto links = trelmlink::DecodeAll(trimmed)) return *links;
  return {trimmed};
}

bool IsEnvelope(std::string_view trimmed) { return trelmlink::DecodeAll(trimmed).has_value(); }

}  // namespace

bool SameServerName(std::string_view a, std::string_view b) {
  return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b));
}

std::string DecodeLink(std::string_view link) {
  const std::string trimmed(base::TrimSpace(link));
  // Text that does not decode is taken as a plain link, so a broken envelope comes back trimmed
  // but otherwise unchanged.
  if (auto first = trelmlink::Decode(trimmed)) return *first;
  return trimmed;
}

std::optional<std::string> LinkHost(std::string_view link) {
  if (base::TrimSpace(link).empty()) return std::nullopt;
  auto host = tunnel::ServerHost(DecodeLink(link));
  if (!host) return std::nullopt;
  std::string trimmed(base::TrimSpace(*host));
  if (!LooksLikeHost(trimmed)) return std::nullopt;
  return trimmed;
}

int LinkPort(std::string_view link) {
  if (base::TrimSpace(link).empty()) return 0;
  auto port = tunnel::ServerPort(DecodeLink(link));
  return port ? *port : 0;
}

base::Result<std::string> DeriveServerName(std::string_view link) {
  auto host = LinkHost(link);
  if (!host) return base::Fail(base::Error("从链接推导服务器名字: 读不出主机"));
  // A readable host need not be a valid name: "2001:db8::1" passes LinkHost but fails here because
  // of its colons.
  if (auto valid = config::ValidateServerName(*host); !valid) return base::Fail(valid.error());
  return *host;
}

std::string ServerIdentity(std::string_view link) {
  // Goes through the whole envelope, unlike DecodeLink, so a REALITY link is found even when a
  // link of another kind comes before it.
  for (const std::string& inner : InnerLinks(link)) {
    std::string identity = tunnel::ServerIdentity(inner);
    if (!identity.empty()) return identity;
  }
  return "";
}

std::string ServerMatchKey(std::string_view link) {
  const std::string identity = ServerIdentity(link);
  const std::size_t last = identity.rfind(':');
  // "reality:" is 8 bytes: a colon there or earlier leaves no deployment part.
  if (identity.empty() || last == std::string::npos || last <= 8) return "";
  // Cuts at the last colon, which stands before the user ID. In "reality:PubKey1:6ba8:" followed
  // by the ID that colon is at index 20, leaving "reality:PubKey1:6ba8".
  return identity.substr(0, last);
}

std::optional<config::Server> SameDeployment(const std::vector<config::Server>& servers,
                                             std::string_view link) {
  const std::string identity = ServerIdentity(link);
  // Without this, a link with no identity would match the first server that has none either.
  if (identity.empty()) return std::nullopt;
  for (const config::Server& server : servers) {
    if (ServerIdentity(server.link) == identity) return server;
  }
  return std::nullopt;
}

std::optional<config::Server> SameServerOtherCredential(const std::vector<config::Server>& servers,
                                                        std::string_view link) {
  const std::string key = ServerMatchKey(link);
  if (key.empty()) return std::nullopt;
  std::optional<config::Server> found;
  int count = 0;
  // Runs to the end instead of stopping at the first hit, because a second hit makes the answer
  // ambiguous. found then holds the last match, but it is returned only when the count is 1.
  for (const config::Server& server : servers) {
    if (ServerMatchKey(server.link) == key) {
      found = server;
      ++count;
    }
  }
  if (count != 1) return std::nullopt;
  return found;
}

std::optional<std::string> WithCredentialOf(std::string_view link, std::string_view from) {
  auto target = base::ParseURL(DecodeLink(link));
  if (!target || target->scheme.empty() || target->host.empty()) return std::nullopt;
  auto source = base::ParseURL(DecodeLink(from));
  // A source without a user part is refused, so the target never loses its own credential to an
  // empty one.
  if (!source || !source->user || source->user->String().empty()) return std::nullopt;
  target->user = source->user;
  return target->String();
}

std::string MovedUDPLink(std::string_view udp, std::string_view old_main,
                         std::string_view new_main) {
  const std::string trimmed(base::TrimSpace(udp));
  if (trimmed.empty()) return "";
  auto old_host = LinkHost(old_main);
  auto new_host = LinkHost(new_main);
  auto udp_host = LinkHost(trimmed);
  // If any of the three hosts cannot be read, there is no proof that the UDP link followed the
  // main server, and it is kept.
  if (!old_host || !new_host || !udp_host || !base::EqualFold(*udp_host, *old_host)) {
    return trimmed;
  }
  if (base::EqualFold(*old_host, *new_host)) return trimmed;
  const std::string decoded = DecodeLink(trimmed);
  auto url = base::ParseURL(decoded);
  // Reached only when the UDP link pointed at the old host and the host has changed. The port must
  // be explicit, since the new address is built from it.
  if (!url || (url->scheme != "hysteria2" && url->scheme != "hy2") || url->Port().empty()) {
    return "";
  }
  // Keeps the UDP link's own port, not the main link's. JoinHostPort puts the brackets around an
  // IPv6 host, as in "[2001:db8::2]:8443".
  url->host = base::JoinHostPort(*new_host, url->Port());
  std::string moved = url->String();
  // Wraps the result again when the input was an envelope, so the stored form does not change.
  return IsEnvelope(trimmed) ? trelmlink::Encode(moved) : moved;
}

std::optional<std::string> StaleUDPTransport(const TransportsBefore& before, std::string_view new_server) {
  if (base::TrimSpace(before.UDPTransport).empty()) return std::nullopt;
  auto old_host = LinkHost(before.Server);
  auto udp_host = LinkHost(before.UDPTransport);
  auto new_host = LinkHost(new_server);
  if (!old_host || !udp_host || !new_host) return std::nullopt;
  // With the old server and UDP both at host a, moving the server to b returns a; a new link that
  // still points at a returns nothing.
  if (!base::EqualFold(*udp_host, *old_host) || base::EqualFold(*udp_host, *new_host)) return std::nullopt;
  return udp_host;
}

}  // namespace trelm::setup
