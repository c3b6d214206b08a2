// Which proxy servers must stay outside the tunnel, and their addresses: the server bypass
// links of a configuration, their resolution (required links fail the whole resolution,
// others are skipped; earlier answers may be kept), and the list operations the bypass
// routes share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"
#include "config/config.h"
#include "supervisor/bypass/bypass_store.h"

namespace trelm::supervisor {

// The servers' IPv4 addresses as "/32" prefixes (the Guardian's barrier routes): IPv6
// dropped, duplicates removed, first-seen order; the resolution's error unchanged.
base::Result<std::vector<std::string>> ConfiguredServerBypass(
    const config::Config& cfg, const std::function<std::vector<base::IPAddr>(const std::string&)>& resolve);

namespace detail {

// A link whose server must stay outside the tunnel.
struct bypassLink {
  std::string Link;
  bool Required = false;

  bool operator==(const bypassLink&) const = default;
};

// An empty answer is a failed lookup.
using hostResolver = std::function<std::vector<base::IPAddr>(const std::string& host)>;

struct serverResolution {
  serverAddrMap serverStatic;        // host -> addresses
  std::vector<base::IPAddr> addrs;   // every resolved address, in link order
};

std::vector<bypassLink> bypassLinks(const config::Config& cfg);
std::vector<bypassLink> unionRequired(std::vector<bypassLink> links,
                                      const std::vector<std::string>& requiredLinks);

// `retain` (may be null) holds the previous resolution; a host that resolves to nothing keeps
// its earlier addresses unless it is the host of a required link.
base::Result<serverResolution> resolveServerBypassRetaining(
    const config::Config& cfg, const std::vector<std::string>& requiredLinks,
    const hostResolver& resolve, const serverAddrMap* retain);
base::Result<serverResolution> resolveServerBypassWith(const config::Config& cfg,
                                                       const hostResolver& resolve);
// With the system resolver.
base::Result<serverResolution> resolveServerBypass(const config::Config& cfg);

// An IP literal as itself (unmapped); otherwise every address of both families the system
// resolver gives (IPv4-mapped ones as IPv4); a failed lookup gives none.
std::vector<base::IPAddr> hostToAddrs(const std::string& host);

base::Result<std::string> serverHostFromLink(const std::string& link);

// Full-length prefixes ("a.b.c.d/32", "x::y/128", zone dropped); invalid addresses skipped.
std::vector<std::string> addrsToCIDRs(const std::vector<base::IPAddr>& addrs);
std::vector<base::IPAddr> flattenServerAddrs(const serverAddrMap& servers);
// The groups in order; empty and repeated texts dropped (the first keeps its place).
std::vector<std::string> mergeBypassCIDRs(const std::vector<std::vector<std::string>>& groups);
// Same texts with the same counts, any order.
bool equalStringSets(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace detail
}  // namespace trelm::supervisor
