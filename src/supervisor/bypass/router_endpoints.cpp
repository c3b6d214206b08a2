/*
 * Joins the bypass links with addresses that were resolved beforehand, so no lookup happens here.
 * Each IPv4 address of a link's host is combined with the protocols of that link's kind, and the
 * pairs are then sorted and stripped down to the endpoints.
 */
#include "supervisor/bypass/router_endpoints.h"

#include <algorithm>
#include <utility>

#include "linkkind/kind.h"
#include "tunnel/link.h"

namespace trelm::supervisor {

std::vector<ServerEndpoint> RouterServerEndpoints(const config::Config& cfg,
                                                  const detail::serverAddrMap& addrs) {
  std::vector<std::pair<base::IPAddr, ServerEndpoint>> found;
  for (const auto& link : detail::bypassLinks(cfg)) {
    auto host = tunnel::ServerHost(link.Link);
    auto port = tunnel::ServerPort(link.Link);
    if (!host || !port) continue;
    const auto listed = addrs.find(*host);
    // A host without resolved addresses gives no endpoint and no error.
    if (listed == addrs.end()) continue;
    for (const auto& addr : listed->second) {
      const base::IPAddr ip = addr.Unmap();
      if (!ip.Is4()) continue;
      for (const auto& proto : detail::linkProtocols(linkkind::Kind(link.Link))) {
        ServerEndpoint endpoint{ip.String(), proto, *port};
        // Two links to one server, or one address listed both plain and IPv4-mapped, produce equal
        // endpoints.
        const bool seen = std::any_of(found.begin(), found.end(),
                                      [&](const auto& entry) { return entry.second == endpoint; });
        if (!seen) found.emplace_back(ip, std::move(endpoint));
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.Proto != b.second.Proto) return a.second.Proto < b.second.Proto;
    return a.second.Port < b.second.Port;
  });
  std::vector<ServerEndpoint> out;
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

namespace detail {

std::vector<std::string> linkProtocols(std::string_view kind) {
  if (kind == linkkind::kBrook || kind == linkkind::kShadowsocks) return {"tcp", "udp"};
  if (kind == linkkind::kHysteria2) return {"udp"};
  return {"tcp"};
}

}  // namespace detail
}  // namespace trelm::supervisor
