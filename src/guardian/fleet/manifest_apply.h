// Applying one sealed manifest blob on a member Mac: it is opened and checked against the
// member record, then, in a fixed order, the fleet servers are written into the client
// configuration, the shared rules into "shared-policy.json", the Core reloads its rules, is
// hot-switched when the transport in use changed and restarted when the global flag did, and
// the outcome is recorded. Nothing written is rolled back; every step can be repeated, and a
// failure that may pass is transient so that the next pull applies the same version again.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "fleet/records.h"
#include "guardian/fleet/apply_plan.h"
#include "guardian/fleet/member_record.h"

namespace trelm::guardian {

struct applyResult {
  std::string Code;  // empty: applied, or revoked
  bool Transient = false;
  bool Revoked = false;
  bool operator==(const applyResult&) const = default;
};

struct fleetApplyDeps : fleetMemberDeps {
  // Restarts the Core for changed settings: "next_start", "now" or "deferred".
  std::function<base::Result<std::string>(const base::Context&)> restart;
  // Writes the member record; saveMemberState when absent.
  std::function<base::Status(const std::string& path, const memberState&)> save;
  // The running Core's transport digest, none when it cannot be read or is empty.
  std::function<std::optional<std::string>(const base::Context&)> running;
  // The server in use is down.
  std::function<bool()> currentDown;
  // This pair's server is down while the Core still runs this pair.
  std::function<bool(const base::Context&, const currentPair&)> retryMoveDown;
};

applyResult applyFleetBlob(const base::Context& ctx, const std::string& config_path, const std::string& blob,
                           const fleetApplyDeps& deps);

// Whether the running Core must be switched after the configuration was written.
bool memberNeedsSwitch(const base::Context& ctx, const std::string& config_path, const applyPlan& plan,
                       const fleetApplyDeps& deps);

// SHA-256 of the manifest's JSON with `issued_at` 0, as 64 hexadecimal digits.
std::string addressMoveManifestDigest(const fleet::Manifest& manifest);

applyResult applyRevoked(const std::string& config_path, memberState state, const fleet::Manifest& manifest,
                         const fleetApplyDeps& deps);

}  // namespace trelm::guardian
