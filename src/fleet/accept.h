// Whether a member takes an opened manifest: it must be of the member's own fleet and newer
// than what the member already applied.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "fleet/records.h"

namespace trelm::fleet {

inline const base::Sentinel ErrOtherFleet{"fleet manifest belongs to another fleet"};
inline const base::Sentinel ErrStale{"fleet manifest is not newer than the applied one"};

// ErrOtherFleet for another fleet id, else ErrStale for a version not above the floor.
base::Status Accept(const Manifest& manifest, std::string_view fleet_id, std::int64_t floor);

// The device is one of the manifest's revoked devices (exact comparison).
bool RevokesDevice(const Manifest& manifest, std::string_view device);

}  // namespace trelm::fleet
