// `route add|delete|change ...`: applied to the Linux routing tables through the routing
// socket, answered with macOS's success and failure lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel_routes.h"
#include "linux_state.h"
#include "route_args.h"

namespace trelm::standin {

// "add net 10.99.0.0: gateway utun7", the line route prints for the request (without the
// failure suffix).
std::string ChangeLine(const RouteRequest& request);

// The Linux change that carries the request out. `scope_index` is the index of the
// -ifscope interface (unused without one).
KernelRouteChange KernelChangeOf(const RouteRequest& request, int scope_index);

// The macOS error text for the reason Linux gave (the kernel's, or what a failed `ip route`
// printed): "File exists", "not in table", "Network is unreachable", ...
std::string MacRouteError(const RouteRequest& request, std::string_view linux_reason);

// Applies the request; returns the exit status.
int RouteChange(const RouteRequest& request);

}  // namespace trelm::standin
