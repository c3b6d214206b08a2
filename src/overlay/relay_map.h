// The mesh VPN's relay map: which relay addresses it lists, checked before they become
// routes around the tunnel, and the built-in lists used until a map is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::overlay {

// The most bytes of a relay map that are read; a longer document is cut and does not parse.
inline constexpr std::size_t kRelayMapMaxBytes = 2 * 1024 * 1024;
// The most relay addresses one map may turn into routes; a map listing more is refused.
inline constexpr std::size_t kRelayMapMaxNodes = 512;

// The distinct usable IPv4 node addresses as "a.b.c.d/32", in document order. Keys match
// in any letter case. Refused: a document that does not parse, one without a usable IPv4
// node, one with more than kRelayMapMaxNodes of them.
base::Result<std::vector<std::string>> RelayMapCIDRs(std::string_view document);

// The relays used while no map has been read.
std::vector<std::string> BootstrapFallbackCIDRs();
// The coordination service's addresses, always kept beside the relays.
std::vector<std::string> ControlplaneFallbackCIDRs();

}  // namespace trelm::overlay
