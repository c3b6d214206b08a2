// Socket options that stand in for macOS ones, and interface name/index lookup. Names are
// macOS names ("lo0" is Linux's "lo").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::platform {

// Binds the socket to the interface, as IP_BOUND_IF (IPv4) or IPV6_BOUND_IF (IPv6) does on
// macOS: its traffic leaves through that interface whatever the routing table prefers.
// `ipv6` picks the IPv6 option on macOS; one option serves both families here.
base::Status BindSocketToInterface(int fd, unsigned interface_index, bool ipv6);

inline const base::Sentinel ErrNoSuchInterface{"no such network interface"};

// The index of the interface with that name; else "route ip+net: no such network
// interface" (ErrNoSuchInterface).
base::Result<unsigned> InterfaceIndex(std::string_view name);

// The name of the interface with that index; else the same error.
base::Result<std::string> InterfaceName(unsigned index);

}  // namespace trelm::platform
