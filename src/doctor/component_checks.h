// The doctor's checks of the Guardian's launchd service, the tunnel and the bypass routes:
// pure functions of facts their caller gathered.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "doctor/check.h"
#include "doctor/facts.h"
#include "tristate/tristate.h"

namespace trelm::doctor {

inline constexpr std::string_view kGuardianLabel = "com.orvane.trelm.guard";

// "sudo trelm setup <client-link>", kept as a phrase so the command stays untranslated.
Phrase SetupHint();

// "ok" for true, "fail" for false.
std::string_view BoolStatus(bool flag);
// "active" and "enabled" are "ok", "unknown" is "warn", anything else "fail".
std::string_view ServiceStatusFromState(std::string_view state);

// "service_installed", "service_active", "service_enabled", in this order.
std::vector<Check> DarwinServiceChecks(bool installed, bool active);

// "tunnel": is it up, and if not, whose fault it most likely is.
Check TunnelCheck(const std::optional<TunnelFact>& fact, bool desired_off, tristate::Tristate direct_egress);

// "bypass_routes": are the server routes still on today's gateway, or left behind.
Check BypassRoutesCheck(const std::optional<BypassRoutesFact>& fact, bool desired_off);

}  // namespace trelm::doctor
