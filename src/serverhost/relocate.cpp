/*
 * Replaces the host in stored client links. relocateLink checks the new host and edits one link,
 * relocateServerConfig applies that to a copy of a record, and relocateShares does so for the
 * share files on the main record's host, writing each before the next and stopping at the first
 * failure.
 */
#include "serverhost/relocate.h"

#include "base/host_port.h"
#include "base/strings.h"
#include "base/url.h"
#include "serverhost/links.h"

namespace trelm::serverhost {
namespace {

// Characters that would change what the rest of the link means. Brackets left inside the
// host after the outer ones are stripped would write a broken authority.
constexpr std::string_view kNotInHost = "/@?# []";

// Brackets go so that [2001:db8::2] and 2001:db8::2 become the same host; JoinHostPort adds them
// back for IPv6.
std::string_view cleanHost(std::string_view host) {
  host = base::TrimSpace(host);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

}  // namespace

base::Result<std::string> relocateLink(std::string_view link, std::string_view host_in) {
  const std::string_view host = cleanHost(host_in);
  if (host.empty() || host.find("://") != std::string_view::npos ||
      host.find_first_of(kNotInHost) != std::string_view::npos) {
    return base::Fail(base::Error("host takes just a public address or domain, with no scheme"));
  }
  if (base::SplitHostPort(host)) {
    return base::Fail(base::Error("host must not carry a port; the port stays the server's own"));
  }
  auto url = base::ParseURL(link);
  // A link without a port is refused as well, since the new host would have nothing to be joined
  // to.
  if (!url || url->Port().empty()) {
    return base::Fail(base::Errorf(
        "the stored link could not be read; reinstall with trelm server up --host {} --force",
        host));
  }
  url->host = base::JoinHostPort(host, url->Port());
  return url->String();
}

base::Result<serverConfig> relocateServerConfig(std::string_view host, const serverConfig& cfg) {
  const std::string old_host = linkURLHost(cfg.Link);
  // Edits go to a copy, so a failure on either link returns an error and no half-moved record.
  serverConfig moved = cfg;
  auto link = relocateLink(cfg.Link, host);
  if (!link) return base::Fail(link.error());
  moved.Link = std::move(*link);
  // A UDP link on another host is kept as it is. Hosts are compared without regard to case.
  if (!cfg.UDPLink.empty() && base::EqualFold(linkURLHost(cfg.UDPLink), old_host)) {
    auto udp = relocateLink(cfg.UDPLink, host);
    if (!udp) return base::Fail(udp.error());
    moved.UDPLink = std::move(*udp);
  }
  return moved;
}

base::Status relocateShares(std::string_view dir, std::string_view host, const serverConfig& main) {
  auto shares = readShares(dir);
  if (!shares) return base::Fail(shares.error());
  const std::string old_host = linkURLHost(main.Link);
  for (const shareInfo& share : *shares) {
    // Shares with no link, such as those with just a listen address and a password, are passed
    // over and not treated as failures.
    if (share.Config.Link.empty() || !base::EqualFold(linkURLHost(share.Config.Link), old_host)) {
      continue;
    }
    auto moved = relocateServerConfig(host, share.Config);
    if (!moved) return base::Fail(base::Errorf("{}: {}", share.Name, moved.error()));
    if (auto written = writeServerConfig(shareFilePath(dir, share.Name), true, *moved); !written) {
      return base::Fail(base::Errorf("{}: {}", share.Name, written.error()));
    }
  }
  return base::Ok();
}

}  // namespace trelm::serverhost
