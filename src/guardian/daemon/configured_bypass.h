// The configured proxy servers' IPv4 addresses as "/32" prefixes, for the barrier routes that
// keep them reachable: read from the configuration on every call, host names resolved within
// 3 s each.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/ip_addr.h"

namespace trelm::guardian {

inline constexpr std::chrono::seconds kServerLookupLimit{3};

using HostLookup = std::function<std::vector<base::IPAddr>(const std::string& host)>;

// `lookup` bounded by `limit`: its answer, or nothing once the limit passes or while too many
// lookups left behind still run (hostnet's bound).
HostLookup BoundedLookup(HostLookup lookup, std::chrono::nanoseconds limit);

// None when the configuration cannot be read or a required server cannot be resolved.
std::function<std::optional<std::vector<std::string>>(const base::Context&)> ConfiguredServerBypassFrom(
    std::string config_path, HostLookup lookup);

}  // namespace trelm::guardian
