// The private loopback address of a main-transport child's HTTP inbound: the port the fixed
// HTTP proxy relays to. It is chosen by the system and never equals the fixed proxy's port.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::supervisor::detail {

inline const base::Sentinel errPrivateAuxiliaryUnavailable{
    "private auxiliary endpoint unavailable"};

// False only when both texts split into host and port, the configured port is not "0" and
// the two ports are equal.
bool privateAuxiliaryAddrAllowed(std::string_view configured, std::string_view candidate);

// "127.0.0.1:N" for a child that is to have an HTTP inbound; "" when nothing is configured
// or the child is not to have one. The port is free again when this returns.
base::Result<std::string> privateAuxiliaryAddr(std::string_view configured, bool wanted);

}  // namespace trelm::supervisor::detail
