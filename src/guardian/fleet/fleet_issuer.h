// The manifest issuer: turns "admin.json" and the client configuration into one signed and
// sealed manifest per member and stores them in the sync store of every fleet server (the
// server in use through the tunnel, the others through the Core's blob relay). Nothing is sent
// while protection is off; an issue is then owed. Issues start at once (issue action),
// coalesced after rule or server edits, or by the retry timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "coreapi/blob_via_types.h"
#include "coreapi/records.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/issue_outcome.h"
#include "guardian/fleet/push_state.h"

namespace trelm::guardian {

inline constexpr base::Duration kFleetBusyRetry = std::chrono::seconds(30);
inline constexpr base::Duration kFleetRunDeadline = std::chrono::seconds(600);

struct fleetIssuerOptions {
  std::string configPath;
  std::function<bool()> isProtected;  // absent counts as false
  base::Clock* clock = &base::RealClock();
  std::function<base::Status(const base::Context&, const std::string& id, const std::string& blob)> putCurrent;
  std::function<base::Result<coreapi::BlobViaResponse>(const base::Context&, const coreapi::BlobViaRequest&)>
      blobVia;
  // The Core's runtime state; an empty state when it cannot be read.
  std::function<coreapi::RuntimeState(const base::Context&)> runningState;
  base::Duration coalesce = std::chrono::seconds(2);
  base::Duration retryEvery = std::chrono::minutes(10);
};

// One member's sealed manifest, ready to push; its blob id depends only on the member key,
// so every push replaces the one before.
struct fleetSealedBlob {
  std::string member;
  std::string id;
  std::string blob;
};

class fleetIssuer {
 public:
  explicit fleetIssuer(fleetIssuerOptions options);
  fleetIssuer(const fleetIssuer&) = delete;
  fleetIssuer& operator=(const fleetIssuer&) = delete;

  // The loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  // Waits for the issuing lock, then issues.
  base::Result<std::vector<pushOutcome>> issue(const base::Context& ctx);
  // errFleetIssueBusy at once when an issue or retry runs.
  base::Result<std::vector<pushOutcome>> tryIssue(const base::Context& ctx);
  // Pushes the current version where it is missing, or issues when one is owed.
  base::Result<std::vector<pushOutcome>> retryPending(const base::Context& ctx);
  // One coalesced issue soon; never waits, and a burst collapses into one.
  void issueSoon();

 private:
  using sealedBlob = fleetSealedBlob;
  struct loopEvents;

  bool protectedNow() const;
  // Whether a retry would do anything: protected, and an issue owed or a server behind the
  // current version (or a record that does not load, whose error the retry reports).
  bool retryOwed();
  base::Result<std::vector<pushOutcome>> issueLocked(const base::Context& ctx);
  std::vector<pushOutcome> push(const base::Context& ctx, const config::Config& config,
                                const std::map<std::string, fleet::Manifest>& manifests, fleetPushState& state,
                                const std::set<std::string>* only, const adminState& admin);
  pushOutcome pushServer(const base::Context& ctx, const config::Config& config, const adminServer& server,
                         const std::optional<config::Server>& running, const std::vector<sealedBlob>& sealed);
  pushOutcome pushThroughRelay(const base::Context& ctx, const adminServer& server, const config::Server& configured,
                               const std::vector<sealedBlob>& sealed);
  void finishPushState(const fleetPushState& state);
  void runLogged(const base::Context& ctx, bool full);
  void signalBusy();

  fleetIssuerOptions options_;
  std::string adminPath_;
  std::string statePath_;
  std::mutex mu_;  // the issuing lock

  // What wakes the loop; shared with the timers, which may outlive a run of the loop.
  std::shared_ptr<loopEvents> events_;
};

namespace detail {
// The digest of what the manifests carry, their issue time left out.
std::string manifestsDigest(const std::map<std::string, fleet::Manifest>& manifests);

// The Core reads a relay request of at most 4 MiB with at most 256 items; the items of one
// request stay within 3 MiB, which leaves room for the links and the rest of the JSON.
inline constexpr std::size_t kRelayItemsBudget = std::size_t{3} << 20;
// What one sealed manifest adds to a relay request.
std::size_t relayItemBytes(const fleetSealedBlob& blob);
// The [first, last) ranges of the sealed manifests sent in one relay request each, in order.
std::vector<std::pair<std::size_t, std::size_t>> relayBatches(const std::vector<fleetSealedBlob>& sealed);
}  // namespace detail

}  // namespace trelm::guardian
