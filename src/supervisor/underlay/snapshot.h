// The physical network beneath the tunnel: the default route's interface, its gateway and
// the interface's own prefixes, in a canonical form whose digest names the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::supervisor {

struct UnderlaySnapshot {
  std::string Generation;  // 16 lower-case hex characters; empty until computed
  std::string Interface;
  base::IPAddr Gateway;    // IPv4
  std::vector<base::IPPrefix> LocalCIDRs;  // canonical, unique, sorted by text

  bool operator==(const UnderlaySnapshot&) const = default;
};

// The same prefix as the Core names it, for comparing interface addresses elsewhere.
base::Result<base::IPPrefix> CanonicalUnderlayPrefix(const base::IPPrefix& prefix);

namespace detail {

// Not empty and, in lower case, beginning with neither "utun" nor "lo".
bool physicalUnderlayInterface(std::string_view name);

// IPv4 keeps its host bits (the interface's own address); IPv4-mapped becomes IPv4 with 96
// fewer bits; IPv6 is masked.
base::Result<base::IPPrefix> canonicalUnderlayPrefix(const base::IPPrefix& prefix);

base::Result<UnderlaySnapshot> canonicalUnderlaySnapshot(std::string_view interface,
                                                         const base::IPAddr& gateway,
                                                         const std::vector<base::IPPrefix>& prefixes);
// The canonical snapshot with its generation.
base::Result<UnderlaySnapshot> newUnderlaySnapshot(std::string_view interface,
                                                   const base::IPAddr& gateway,
                                                   const std::vector<base::IPPrefix>& prefixes);

// Interface, gateway and prefixes joined by "\n": the text a generation digests.
std::string underlayGenerationText(const UnderlaySnapshot& snapshot);
// The first 8 bytes of SHA-256 over the generation text, in hex.
std::string underlayGeneration(const UnderlaySnapshot& snapshot);

}  // namespace detail
}  // namespace trelm::supervisor
