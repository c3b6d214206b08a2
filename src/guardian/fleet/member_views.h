// The administrator's view of every member's devices: built from the collected statuses and
// "admin.json", with each device's state and whether its program is older than the
// administrator's. Pure functions over copies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/fleet_collector.h"
#include "guardianapi/fleet.h"

namespace trelm::guardian {

inline constexpr std::int64_t kDeviceOfflineSeconds = 2700;
inline constexpr std::int64_t kSharedInUseSeconds = 604'800;
inline constexpr std::int64_t kMembersCacheFreshSeconds = 60;

struct fleetVersion {
  std::array<std::int64_t, 3> nums{};
  std::string pre;
};

std::optional<fleetVersion> parseFleetVersion(std::string_view text);
// False when either is no version.
bool versionLess(std::string_view a, std::string_view b);

bool statusForgotten(const cachedStatus& status, std::int64_t now);

guardianapi::FleetDevice fleetDeviceView(const std::string& device, const fleet::DeviceStatus& status,
                                         std::int64_t manifest_version, std::int64_t now,
                                         std::string_view admin_version);

std::vector<guardianapi::FleetMemberView> buildMemberViews(const adminState& admin,
                                                           const std::vector<cachedStatus>& statuses,
                                                           std::int64_t now, std::string_view admin_version);

// The "members" action: 409 without a fleet, 500 "fleet_failed" on a failure, else the view.
base::http::Response fleetMembersAction(const base::Context& lifetime, bool refresh, const fleetMembersFunc& members);

}  // namespace trelm::guardian
