// The network guard as the Core runs it: this machine's coexistence checks and stray
// connections collected on every refresh, and the guard started when the control socket
// opens, with the destinations routed around the tunnel read from the runtime state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/ip_addr.h"
#include "stats/warning.h"
#include "supervisor/control/options.h"
#include "supervisor/guard/network_guard.h"
#include "supervisor/guard/stray.h"

namespace trelm::supervisor {

using RoutedAroundFn = std::function<std::vector<base::IPPrefix>()>;

// The stray-connection warnings of the default route's device (none when it or its
// sockets cannot be read). Sockets of root processes count; those of this process, its
// children and dead processes do not.
std::vector<stats::Warning> DarwinStrayWarnings(const base::Context& ctx,
                                                const RoutedAroundFn& routed_around,
                                                StrayTracker& tracker);

// The Tailscale, system-proxy and VPN-service warnings, then the stray ones.
std::vector<stats::Warning> CollectNetworkWarnings(const base::Context& ctx,
                                                   const RoutedAroundFn& routed_around,
                                                   StrayTracker& tracker);

// Builds a guard over CollectNetworkWarnings and the host's overlay tenants and starts it:
// the first list is complete when this returns. routed_around may be empty.
std::unique_ptr<NetworkGuard> StartNetworkGuard(const base::Context& ctx,
                                                RoutedAroundFn routed_around,
                                                detail::periodicJobs& jobs);

// The runtime state's server bypass (asked on every call; may be empty) followed by the user
// bypass, each entry that reads as a rule prefix, unmasked, repeats kept.
RoutedAroundFn RoutedAroundForGuard(std::function<std::vector<std::string>()> server_bypass,
                                    std::vector<std::string> user_bypass);

// The guard of the control socket's life: started on ctx with RoutedAroundForGuard.
std::unique_ptr<NetworkGuard> NetworkGuardForServe(
    const base::Context& ctx, std::function<std::vector<std::string>()> server_bypass,
    std::vector<std::string> user_bypass, detail::periodicJobs& jobs);

// The control socket's guard hooks: `start` runs NetworkGuardForServe once, with the socket's
// routed-around entries as the server bypass; `warnings` is empty until that first list is in.
detail::controlNetworkGuard newControlNetworkGuard();

}  // namespace trelm::supervisor
