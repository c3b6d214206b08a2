/*
 * Judges a manifest by its fields alone, reporting a foreign fleet before an old version.
 */
#include "fleet/accept.h"

#include <algorithm>

namespace trelm::fleet {

base::Status Accept(const Manifest& manifest, std::string_view fleet_id, std::int64_t floor) {
  if (manifest.fleet_id != fleet_id) return base::Fail(ErrOtherFleet);
  // An equal version is stale too: a floor of 5 refuses 5 and takes 6.
  if (manifest.version <= floor) return base::Fail(ErrStale);
  return base::Ok();
}

bool RevokesDevice(const Manifest& manifest, std::string_view device) {
  return std::ranges::find(manifest.revoked_devices, device) != manifest.revoked_devices.end();
}

}  // namespace trelm::fleet
