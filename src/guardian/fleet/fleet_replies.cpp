/*
 * Builds the replies of fleet administrator actions and loads the record an action is about to
 * change. Unexpected errors are logged and answered with a fixed 500, while refusals carry the
 * caller's status and code. When loadAdminForChange returns nothing it has already filled the
 * caller's reply, which the caller must send instead of going on.
 */
#include <chrono>

#include "base/json_value.h"
#include "base/log.h"
#include "guardian/api/replies.h"
#include "guardian/fleet/fleet_actions.h"

namespace trelm::guardian {

std::int64_t unixSeconds(const base::Clock& clock) {
  // floor rounds towards the past, so half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(clock.Now()).time_since_epoch().count();
}

fleetReply fleetFailed(std::string_view action, const base::Error& err) {
  base::Log("guardian_fleet_failed action={} err={}", action, err.message());
  return CodeReply(500, "fleet_failed");
}

fleetReply fleetCodeReply(int status, std::string_view code) { return CodeReply(status, code); }

fleetReply fleetInvalid(std::string_view error) {
  return GuardianJSON(400, base::json::Object().Add("code", "fleet_invalid").Add("error", std::string(error)));
}

fleetReply fleetOK(const guardianapi::FleetResponse& response) {
  return GuardianJSON(200, guardianapi::ToJson(response));
}

std::optional<adminState> loadAdminForChange(fleetReply& reply, const std::string& admin_path,
                                             std::string_view action) {
  auto loaded = loadAdminState(admin_path);
  if (!loaded) {
    reply = fleetFailed(action, loaded.error());
    return std::nullopt;
  }
  // Loading can succeed without a record on disk; that is a refusal (409), not a logged failure.
  if (!loaded->exists) {
    reply = fleetCodeReply(409, "fleet_not_initialized");
    return std::nullopt;
  }
  return std::move(loaded->state);
}

}  // namespace trelm::guardian
