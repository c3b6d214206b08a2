// The tunnel's health from the Core and, when it is down, how the first server reached over
// TCP answers a probe from this Mac.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "coreapi/records.h"
#include "doctor/facts.h"

namespace trelm::doctorfacts {

using TunnelHealthFunc = std::function<base::Result<bool>(const base::Context&)>;
using ServerProbeFunc =
    std::function<base::Result<coreapi::ProbeResult>(const base::Context&, const std::string& host, std::int64_t port)>;

// Without a probe function the server is named but not dialled.
doctor::TunnelFact DoctorTunnelFact(const base::Context& ctx, const std::vector<std::string>& links,
                                    const TunnelHealthFunc& tunnel_healthy, const ServerProbeFunc& probe);

// The Core's tunnel-health flag from its runtime state on that control socket.
TunnelHealthFunc CoreTunnelHealthy(std::string socket_path);

}  // namespace trelm::doctorfacts
