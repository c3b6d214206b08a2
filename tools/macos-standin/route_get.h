// `route -n get [-inet6] [-ifscope IF] DEST|default`: the route macOS would report, chosen
// from the Linux tables and printed in macOS's layout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linux_state.h"
#include "route_args.h"

namespace trelm::standin {

inline const char kNotInTable[] = "route: writing to routing socket: not in table";

// The route a lookup selects. Unscoped: the local table, then the main table, longest
// prefix first, lowest metric on a tie. Scoped to an interface: its scoped table alone, only
// routes through that interface (nothing there is "not in table"). "default" matches default
// routes only.
std::optional<LinuxRoute> SelectRoute(const std::vector<LinuxRoute>& routes,
                                      const RouteRequest& request, int scope_index);

// The macOS reply block for a selected route.
std::string FormatRouteGet(const RouteRequest& request, const LinuxRoute& route,
                           const std::vector<LinuxLink>& links);

// Runs the lookup; returns the exit status.
int RouteGet(const RouteRequest& request);

}  // namespace trelm::standin
