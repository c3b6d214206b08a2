/*
 * Walks the whole server list and keeps the single entry that fits. A given digest is compared
 * through MatchesPrimaryTransport and the host is then ignored, so a digest that fits nothing does
 * not fall back to the host.
 */
#include "guardian/match/running_server.h"

#include "base/strings.h"
#include "config/digest.h"
#include "setup/links.h"

namespace trelm::guardian {

bool MatchesPrimaryTransport(std::string_view main, std::string_view udp, std::string_view digest) {
  if (config::TransportDigest(main, udp) == digest) return true;
  return !udp.empty() && config::TransportDigest(main, "") == digest;
}

std::optional<config::Server> RunningServerForTransport(const std::vector<config::Server>& servers,
                                                        std::string_view udp_mode, std::string_view server_host,
                                                        std::string_view digest) {
  const std::string_view host_wanted = base::TrimSpace(server_host);
  const config::Server* found = nullptr;
  for (const config::Server& server : servers) {
    bool fits = false;
    if (!digest.empty()) {
      fits = MatchesPrimaryTransport(server.link, udp_mode == "proxy" ? std::string_view(server.udp) : "", digest);
    } else {
      auto host = setup::LinkHost(server.link);
      // A link without a readable host, or an empty wanted host, fits nothing, so two empty hosts
      // never count as equal.
      fits = host && !host->empty() && !host_wanted.empty() && base::EqualFold(base::TrimSpace(*host), host_wanted);
    }
    if (!fits) continue;
    // The loop cannot stop at the first fit, or a second one would go unnoticed.
    if (found != nullptr) return std::nullopt;
    found = &server;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace trelm::guardian
