// The Core's record of its bypass routes held against today's routing table and gateway.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "doctor/facts.h"

namespace trelm::doctorfacts {

inline constexpr std::string_view kBypassRecordPath = "/var/run/trelm/bypass-routes.json";

// Each command (the default route, netstat) is bounded by command_bound inside ctx.
doctor::BypassRoutesFact DoctorBypassRoutesFact(const base::Context& ctx, const std::string& record_path,
                                                base::Duration command_bound);

}  // namespace trelm::doctorfacts
