/*
 * Collects the links whose servers must stay outside the tunnel and turns their hosts into
 * addresses. The main path goes from the configuration to a list of links flagged required or not,
 * then through a resolver passed in by the caller, into a map by host and a flat address list
 * filled side by side. Whether a failed lookup ends the run, is logged, or falls back to earlier
 * addresses depends on that flag and on the links the caller names. The remaining functions
 * reshape address and prefix lists and keep no state.
 */
#include "supervisor/bypass/server_bypass.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "base/defer.h"
#include "base/log.h"
#include "base/quote.h"
#include "tunnel/link.h"

namespace trelm::supervisor {
namespace detail {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

base::Error Unresolved(const std::string& host) {
  return base::Errorf(
      "the transport server {} could not be resolved to an IP (the bypass needs one, or the "
      "tunnel loops back on itself)",
      base::Quote(host));
}

std::set<std::string> NoRetainHosts(const std::vector<std::string>& requiredLinks) {
  std::set<std::string> hosts;
  for (const auto& link : requiredLinks) {
    if (link.empty()) continue;
    // A link whose host cannot be read is passed over here; unionRequired still marks it required,
    // so the resolution itself reports the error.
    if (auto host = serverHostFromLink(link)) hosts.insert(*host);
  }
  return hosts;
}

// The earlier addresses a host that resolved to nothing may keep; null when none.
const std::vector<base::IPAddr>* Retained(const serverAddrMap* retain, const std::string& host,
                                          const std::set<std::string>& no_retain) {
  if (retain == nullptr || no_retain.contains(host)) return nullptr;
  const auto kept = retain->find(host);
  if (kept == retain->end() || kept->second.empty()) return nullptr;
  return &kept->second;
}

}  // namespace

std::vector<bypassLink> bypassLinks(const config::Config& cfg) {
  std::vector<bypassLink> links;
  if (!cfg.servers.empty()) {
    const auto current = cfg.CurrentServer();
    for (const auto& server : cfg.servers) {
      // With no current server nothing is marked required, and a lookup that fails is then just
      // skipped. The UDP link of a server shares the flag of its main link.
      const bool required = current && server.name == current->name;
      links.push_back({server.link, required});
      if (!server.udp.empty()) links.push_back({server.udp, required});
    }
    return links;
  }
  for (const auto& link : cfg.transports) links.push_back({link, true});
  // The separate UDP transport counts just in "proxy" mode; in another mode its server gets no
  // bypass.
  if (!cfg.udp.transport.empty() && cfg.udp.mode == "proxy") {
    links.push_back({cfg.udp.transport, true});
  }
  return links;
}

std::vector<bypassLink> unionRequired(std::vector<bypassLink> links,
                                      const std::vector<std::string>& requiredLinks) {
  if (requiredLinks.empty()) return links;
  for (auto& link : links) {
    // The flag is only ever raised: a link that was already required stays so even when it is not
    // listed in requiredLinks.
    link.Required = link.Required || (!link.Link.empty() && Contains(requiredLinks, link.Link));
  }
  for (const auto& required : requiredLinks) {
    if (required.empty()) continue;
    // The search sees links appended by earlier rounds, so a required link given twice is added
    // once.
    const bool present = std::any_of(links.begin(), links.end(),
                                     [&](const bypassLink& l) { return l.Link == required; });
    if (!present) links.push_back({required, true});
  }
  return links;
}

base::Result<serverResolution> resolveServerBypassRetaining(
    const config::Config& cfg, const std::vector<std::string>& requiredLinks,
    const hostResolver& resolve, const serverAddrMap* retain) {
  const auto no_retain = NoRetainHosts(requiredLinks);
  serverResolution out;
  for (const auto& link : unionRequired(bypassLinks(cfg), requiredLinks)) {
    std::optional<base::Error> failure;
    auto host = serverHostFromLink(link.Link);
    if (!host) {
      failure = base::Errorf("getting the transport server: {}", host.error());
    } else if (out.serverStatic.contains(*host)) {
      // Several links may share a host. The first success serves them all, without a second lookup
      // or repeated entries in addrs. A host that failed is not remembered and is looked up again
      // for its next link.
      continue;
    } else if (auto answer = resolve(*host); !answer.empty()) {
      // The flat list must be filled before the answer is moved into the map, since the move
      // leaves nothing dependable to copy.
      out.addrs.insert(out.addrs.end(), answer.begin(), answer.end());
      out.serverStatic[*host] = std::move(answer);
    } else if (const auto* kept = Retained(retain, *host, no_retain)) {
      base::Log("bypass refresh: {} did not resolve this round, so the previously resolved "
                "address is kept (dropping out of the bypass would loop the tunnel)",
                base::Quote(*host));
      out.addrs.insert(out.addrs.end(), kept->begin(), kept->end());
      // Copied, because the earlier resolution belongs to the caller and is read-only here.
      out.serverStatic[*host] = *kept;
    } else {
      failure = Unresolved(*host);
    }
    if (!failure) continue;
    // One required failure discards what was gathered so far; the caller gets the error and no
    // partial result.
    if (link.Required) return base::Fail(*failure);
    base::Log("skipping a server bypass (it is not the selected one and cannot be switched to "
              "right now): {}",
              *failure);
  }
  // Reached with an empty list when there are no links at all, or when none is required and each
  // one was skipped.
  if (out.addrs.empty()) {
    return base::Fail(base::Error("no transport server IP could be resolved (the bypass needs one)"));
  }
  return out;
}

base::Result<serverResolution> resolveServerBypassWith(const config::Config& cfg,
                                                       const hostResolver& resolve) {
  return resolveServerBypassRetaining(cfg, {}, resolve, nullptr);
}

base::Result<serverResolution> resolveServerBypass(const config::Config& cfg) {
  return resolveServerBypassWith(cfg, hostToAddrs);
}

std::vector<base::IPAddr> hostToAddrs(const std::string& host) {
  // A literal never reaches the system resolver, so it works without DNS.
  if (auto literal = base::ParseAddr(host)) return {literal->Unmap()};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  // Registered after the success check, because there is a list to free only then; it covers each
  // later return.
  base::Defer release([found] { ::freeaddrinfo(found); });
  std::vector<base::IPAddr> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::optional<base::IPAddr> addr;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      // sin_addr is stored in network byte order, so its four bytes already read as the address
      // from left to right.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      addr = base::IPAddr::FromBytes(std::span(bytes, 4));
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      addr = base::IPAddr::FromBytes(std::span(in6->sin6_addr.s6_addr, 16));
    }
    if (!addr) continue;
    const base::IPAddr unmapped = addr->Unmap();
    if (std::find(out.begin(), out.end(), unmapped) == out.end()) out.push_back(unmapped);
  }
  return out;
}

base::Result<std::string> serverHostFromLink(const std::string& link) {
  return tunnel::ServerHost(link);
}

std::vector<std::string> addrsToCIDRs(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& addr : addrs) {
    if (!addr.IsValid()) continue;
    const base::IPAddr plain = addr.WithZone("");
    // The prefix length is the full width of the address, 32 for IPv4 and 128 for IPv6. Repeats
    // are kept.
    out.push_back(plain.String() + "/" + std::to_string(plain.BitLen()));
  }
  return out;
}

std::vector<base::IPAddr> flattenServerAddrs(const serverAddrMap& servers) {
  // The ordered set both removes repeats across hosts and sorts the result, so it does not depend
  // on link order.
  std::set<base::IPAddr> unique;
  for (const auto& [host, addrs] : servers) {
    for (const auto& addr : addrs) unique.insert(addr.Unmap());
  }
  return {unique.begin(), unique.end()};
}

std::vector<std::string> mergeBypassCIDRs(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string> out;
  for (const auto& group : groups) {
    for (const auto& cidr : group) {
      if (!cidr.empty() && !Contains(out, cidr)) out.push_back(cidr);
    }
  }
  return out;
}

// Both lists are taken by value, so sorting them leaves the caller's order alone.
bool equalStringSets(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace detail

base::Result<std::vector<std::string>> ConfiguredServerBypass(
    const config::Config& cfg,
    const std::function<std::vector<base::IPAddr>(const std::string&)>& resolve) {
  auto resolved = detail::resolveServerBypassWith(cfg, resolve);
  if (!resolved) return base::Fail(resolved.error());
  std::vector<std::string> out;
  for (const auto& addr : resolved->addrs) {
    const base::IPAddr ip = addr.Unmap();
    // Servers with IPv6 addresses alone therefore give an empty list and no error.
    if (!ip.Is4()) continue;
    std::string cidr = ip.String() + "/32";
    if (std::find(out.begin(), out.end(), cidr) == out.end()) out.push_back(std::move(cidr));
  }
  return out;
}

}  // namespace trelm::supervisor
