/*
 * Builds one manifest per member under a new version, seals each with its member's key, and stores
 * the results on the fleet servers, recording per server which version it holds. An issue saves
 * the version and a clean push state first, then sends, then merges the results back; a retry
 * resends the same version to the servers that lack it, or issues anew when a change is owed or
 * the content differs. One mutex serializes issues and retries for their whole length, while the
 * admin and push-state mutexes are held just around file access, admin first where both are taken.
 * The loop turns requests and timers into these calls.
 */
#include "guardian/fleet/fleet_issuer.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "coreapi/blob_via.h"
#include "fleet/keys.h"
#include "fleet/seal.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/manifests.h"
#include "guardian/match/running_server.h"
#include "setup/links.h"

namespace trelm::guardian {

// The loop's wake-up flags, all guarded by mu. trigger and busy are requests that arm a timer,
// coalesceFired, busyFired and ticked are timers that ran out, and done ends the loop.
struct fleetIssuer::loopEvents {
  std::mutex mu;
  std::condition_variable cv;
  bool trigger = false;
  bool busy = false;
  bool coalesceFired = false;
  bool busyFired = false;
  bool ticked = false;
  bool done = false;

  // A flag stays up until the loop takes it down, so one raised while the loop is busy with a run
  // is seen at the next wait, and raising it twice counts once.
  void Set(bool loopEvents::*flag) {
    {
      std::lock_guard hold(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

namespace detail {

// Name and encoding are each prefixed with their length, so no two different maps feed the hasher
// the same bytes by shifting a boundary: the name "Ana" goes in as "3:Ana". The version stays in
// the digest, so digests compare equal only for builds made at the same version.
std::string manifestsDigest(const std::map<std::string, fleet::Manifest>& manifests) {
  base::Sha256Hasher hasher;
  for (const auto& [name, manifest] : manifests) {
    fleet::Manifest timeless = manifest;
    // A retry may have to build with a different issue time, which alone must not look like
    // changed content.
    timeless.issued_at = 0;
    const std::string encoded = fleet::EncodeManifest(timeless);
    hasher.Update(std::to_string(name.size()) + ":" + name + std::to_string(encoded.size()) + ":" + encoded);
  }
  return base::HexEncode(hasher.Finish());
}

// Base64 turns each started group of 3 bytes into 4 characters. A blob of 1000 bytes with a
// 32-character id counts as 32 + 334 * 4 + 20 = 1388 bytes.
std::size_t relayItemBytes(const fleetSealedBlob& blob) {
  // {"id":"…","body":"…"}, and a comma: the id and the body in base64 within 20 bytes of JSON.
  return blob.id.size() + (blob.blob.size() + 2) / 3 * 4 + 20;
}

std::vector<std::pair<std::size_t, std::size_t>> relayBatches(const std::vector<fleetSealedBlob>& sealed) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t first = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    const std::size_t item = relayItemBytes(sealed[i]);
    // The open range is closed before the item that would exceed a limit, and that item starts the
    // next one. The test i > first keeps a range from being empty, so an item larger than the
    // whole budget gets a range of its own instead of being dropped.
    if (i > first && (i - first == coreapi::kMaxBlobItems || bytes + item > kRelayItemsBudget)) {
      batches.emplace_back(first, i);
      first = i;
      bytes = 0;
    }
    bytes += item;
  }
  // The last range is still open after the loop; with no manifests there is none.
  if (first < sealed.size()) batches.emplace_back(first, sealed.size());
  return batches;
}

}  // namespace detail

namespace {

base::Result<config::Config> ReadConfig(const std::string& path) {
  auto config = readFleetConfig(path);
  if (!config) return base::Fail(base::Errorf("reading the config: {}", config.error()));
  return config;
}

// The names from position first on. The position is capped at the size, so a count past the end
// gives an empty list and not an invalid iterator.
std::vector<std::string> MissingFrom(const std::vector<std::string>& names, std::size_t first) {
  return {names.begin() + static_cast<std::ptrdiff_t>(std::min(first, names.size())), names.end()};
}

}  // namespace

// The paths derive from options_, which works because options_ is declared, and so initialized,
// before them.
fleetIssuer::fleetIssuer(fleetIssuerOptions options)
    : options_(std::move(options)),
      adminPath_(adminStatePath(options_.configPath)),
      statePath_(pushStatePathFor(adminPath_)),
      events_(std::make_shared<loopEvents>()) {}

bool fleetIssuer::protectedNow() const { return options_.isProtected && options_.isProtected(); }

void fleetIssuer::issueSoon() { events_->Set(&loopEvents::trigger); }

void fleetIssuer::signalBusy() { events_->Set(&loopEvents::busy); }

base::Result<std::vector<pushOutcome>> fleetIssuer::issue(const base::Context& ctx) {
  std::lock_guard hold(mu_);
  return issueLocked(ctx);
}

base::Result<std::vector<pushOutcome>> fleetIssuer::tryIssue(const base::Context& ctx) {
  std::unique_lock hold(mu_, std::try_to_lock);
  if (!hold.owns_lock()) return base::Fail(errFleetIssueBusy);
  return issueLocked(ctx);
}

// The caller must hold mu_. Everything that can fail for the whole fleet (configuration, record,
// build, save) comes before the first send, so an error return means that nothing was sent.
base::Result<std::vector<pushOutcome>> fleetIssuer::issueLocked(const base::Context& ctx) {
  if (!protectedNow()) {
    std::lock_guard admin(fleetAdminMu());
    // Without an admin record there is no fleet to owe an issue to, so no mark is left behind.
    if (auto loaded = loadAdminState(adminPath_); loaded && loaded->exists) markFleetIssueOwed(adminPath_);
    return base::Fail(errFleetNotProtected);
  }
  auto config = ReadConfig(options_.configPath);
  if (!config) return base::Fail(config.error());
  const std::int64_t now = unixSeconds(*options_.clock);
  adminState admin;
  std::map<std::string, fleet::Manifest> manifests;
  fleetPushState state;
  {
    std::lock_guard hold(fleetAdminMu());
    auto loaded = loadAdminState(adminPath_);
    if (!loaded) return base::Fail(loaded.error());
    if (!loaded->exists) return base::Fail(errFleetNotInitialized);
    admin = std::move(loaded->state);
    // Versions must grow even when the clock does not: with 100 stored and the clock at 90 the
    // next is 101, with the clock at 500 it is 500.
    const std::int64_t version = std::max(admin.version + 1, now);
    // The build comes before the version is stored, so a configuration that cannot be turned into
    // manifests uses up no version.
    auto built = buildManifestsAt(*config, version, now, admin);
    if (!built) return base::Fail(built.error());
    manifests = std::move(*built);
    admin.version = version;
    // The version is on disk before any server can receive it, so a version that was sent is not
    // handed out again with other content after a restart.
    if (auto saved = saveAdminState(adminPath_, admin); !saved) return base::Fail(saved.error());
    std::lock_guard push_hold(fleetPushStateMu());
    state = loadPushStateAt(statePath_);
    state.issued_at = now;
    // The mark is cleared before the push, not after it: a change made while the push runs sets it
    // again, and finishPushState keeps it. The pushed versions are still the old ones here, so a
    // run cut short leaves its servers pending.
    state.dirty = false;
    state.issued_digest = detail::manifestsDigest(manifests);
    savePushStateAt(statePath_, state);
  }
  base::Log("guardian_fleet_issued version={} members={} servers={}", admin.version, manifests.size(),
            admin.servers.size());
  // The admin and push-state mutexes are free again by now, so edits of the fleet do not wait for
  // the network.
  auto outcomes = push(ctx, *config, manifests, state, nullptr, admin);
  finishPushState(state);
  return outcomes;
}

// Takes the two file mutexes one after the other and never mu_. The answer can be outdated at
// once, which is why retryPending checks again under mu_.
bool fleetIssuer::retryOwed() {
  if (!protectedNow()) return false;
  const fleetPushState state = [&] {
    std::lock_guard push_hold(fleetPushStateMu());
    return loadPushStateAt(statePath_);
  }();
  if (state.dirty) return true;
  base::Result<loadedAdminState> loaded = [&] {
    std::lock_guard admin_hold(fleetAdminMu());
    return loadAdminState(adminPath_);
  }();
  // Yields true just for a record that failed to load. No record, or version 0, means that nothing
  // was ever issued and so nothing can be behind.
  if (!loaded || !loaded->exists || loaded->state.version == 0) return !loaded;
  return std::any_of(loaded->state.servers.begin(), loaded->state.servers.end(), [&](const adminServer& server) {
    auto at = state.pushed.find(server.id);
    // A server with no entry counts as holding version 0, which differs from every issued version.
    return (at == state.pushed.end() ? 0 : at->second) != loaded->state.version;
  });
}

base::Result<std::vector<pushOutcome>> fleetIssuer::retryPending(const base::Context& ctx) {
  // A retry with nothing to do leaves the issuing lock alone, so that an explicit issue at
  // that moment is not refused as busy.
  if (!retryOwed()) return std::vector<pushOutcome>{};
  std::lock_guard hold(mu_);
  // Protection and push state are read afresh, since the run that held the lock until now may have
  // changed both.
  if (!protectedNow()) return std::vector<pushOutcome>{};
  fleetPushState state = [&] {
    std::lock_guard push_hold(fleetPushStateMu());
    return loadPushStateAt(statePath_);
  }();
  // An owed issue replaces the retry: resending the old version would only spread content that is
  // already outdated. mu_ is held and not recursive, hence issueLocked and not issue.
  if (state.dirty) return issueLocked(ctx);
  base::Result<loadedAdminState> loaded = [&] {
    std::lock_guard admin_hold(fleetAdminMu());
    return loadAdminState(adminPath_);
  }();
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->exists || loaded->state.version == 0) return std::vector<pushOutcome>{};
  const adminState& admin = loaded->state;
  std::set<std::string> pending;
  for (const adminServer& server : admin.servers) {
    auto at = state.pushed.find(server.id);
    if ((at == state.pushed.end() ? 0 : at->second) != admin.version) pending.insert(server.id);
  }
  if (pending.empty()) return std::vector<pushOutcome>{};
  auto config = ReadConfig(options_.configPath);
  if (!config) return base::Fail(config.error());
  // The original issue time is reused, so a resent manifest carries the same time as the copies
  // already delivered; the clock serves just when none is recorded.
  const std::int64_t issued_at = state.issued_at != 0 ? state.issued_at : unixSeconds(*options_.clock);
  auto manifests = buildManifestsAt(*config, admin.version, issued_at, admin);
  if (!manifests) return base::Fail(manifests.error());
  // One version never carries two contents: what changed since the issue gets a version of
  // its own.
  if (!state.issued_digest.empty() && detail::manifestsDigest(*manifests) != state.issued_digest) {
    return issueLocked(ctx);
  }
  auto outcomes = push(ctx, *config, *manifests, state, &pending, admin);
  finishPushState(state);
  return outcomes;
}

// Writes back the results of a push. The state in memory was read before the sending began, so the
// mark on disk is read again under the lock and merged; writing the old state alone would lose a
// change marked meanwhile.
void fleetIssuer::finishPushState(const fleetPushState& state) {
  std::lock_guard hold(fleetPushStateMu());
  fleetPushState written = state;
  written.dirty = state.dirty || loadPushStateAt(statePath_).dirty;
  savePushStateAt(statePath_, written);
}

// Seals each manifest once and sends the same blobs to each chosen server; a null only means every
// server. Results go into state, which the caller must save.
std::vector<pushOutcome> fleetIssuer::push(const base::Context& ctx, const config::Config& config,
                                           const std::map<std::string, fleet::Manifest>& manifests,
                                           fleetPushState& state, const std::set<std::string>* only,
                                           const adminState& admin) {
  std::vector<sealedBlob> sealed;
  bool seal_failed = false;
  for (const adminMember& member : admin.members) {
    auto manifest = manifests.find(member.name);
    // A member without a manifest in this build is passed over and does not count as a failure.
    if (manifest == manifests.end()) continue;
    if (member.key.size() != fleet::kMemberKeySize) {
      // One member's bad key does not hold up the others; their manifests still go out.
      seal_failed = true;
      continue;
    }
    auto blob = fleet::Seal(admin.sign_priv, manifest->second, member.key);
    if (!blob) {
      seal_failed = true;
      continue;
    }
    sealed.push_back({.member = member.name, .id = fleet::BlobID(member.key), .blob = std::move(*blob)});
  }
  // Which configured server the tunnel leads to is worked out once, before the first send, and
  // holds for the whole push.
  std::optional<config::Server> running;
  if (options_.runningState) {
    const coreapi::RuntimeState runtime = options_.runningState(ctx);
    running = RunningServerForTransport(config.servers, config.udp.mode, runtime.ServerHost, runtime.TransportDigest);
  }
  std::vector<pushOutcome> outcomes;
  for (const adminServer& server : admin.servers) {
    if (only != nullptr && !only->contains(server.id)) continue;
    pushOutcome outcome = pushServer(ctx, config, server, running, sealed);
    // The loop answers this with a retry after kFleetBusyRetry instead of leaving the server to
    // the next periodic tick.
    if (outcome.Err == "fleet_push_core_busy") signalBusy();
    // A server that took all the blobs still lacks the member whose sealing failed, so it must not
    // be recorded as up to date. A code from the send itself takes precedence.
    if (outcome.Err.empty() && seal_failed) outcome.Err = "fleet_push_seal_failed";
    if (!outcome.Err.empty()) {
      // The server's older pushed version stays as it is, and that difference is what makes a
      // later retry pick it up.
      state.last_code[server.id] = outcome.Err;
    } else {
      state.pushed[server.id] = admin.version;
      state.last_code.erase(server.id);
    }
    base::Log("guardian_fleet_push server={} version={} pushed={} code={}", server.id, admin.version, outcome.Pushed,
              base::Quote(outcome.Err));
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

pushOutcome fleetIssuer::pushServer(const base::Context& ctx, const config::Config& config, const adminServer& server,
                                    const std::optional<config::Server>& running,
                                    const std::vector<sealedBlob>& sealed) {
  pushOutcome outcome{.Server = server.id};
  std::vector<std::string> names;
  for (const sealedBlob& blob : sealed) names.push_back(blob.member);
  auto configured = adminConfigServer(config.servers, server);
  if (!configured) {
    outcome.Err = "fleet_push_server_not_in_config";
    outcome.Missing = names;
    return outcome;
  }
  // The server in use is written through the tunnel, one blob at a time, and its result is final:
  // a failure here does not fall back to the relay.
  if (running && running->name == configured->name) {
    for (const sealedBlob& blob : sealed) {
      auto put = options_.putCurrent ? options_.putCurrent(ctx, blob.id, blob.blob)
                                     : base::Status(base::Fail(base::Error("no tunnel put")));
      if (!put) {
        base::Log("guardian_fleet_push_failed server={} path=current err={}", server.id, put.error().message());
        outcome.Err = "fleet_push_unreachable";
        // Puts run in the order of names, so the count of successes is the index of the first
        // failure. If the second of three fails, Pushed is 1 and the last two are missing.
        outcome.Missing = MissingFrom(names, static_cast<std::size_t>(outcome.Pushed));
        return outcome;
      }
      ++outcome.Pushed;
    }
    return outcome;
  }
  // With nothing to send no request is made and the outcome carries no error.
  if (sealed.empty()) return outcome;
  return pushThroughRelay(ctx, server, *configured, sealed);
}

// Sends all batches first and judges afterwards, matching answers to members by blob id and not by
// position.
pushOutcome fleetIssuer::pushThroughRelay(const base::Context& ctx, const adminServer& server,
                                          const config::Server& configured, const std::vector<sealedBlob>& sealed) {
  pushOutcome outcome{.Server = server.id};
  // A batch that fails as a whole fails the server as a whole, even if earlier batches were
  // stored. The retry then sends everything again, which replaces the stored blobs under the same
  // ids.
  auto all_missing = [&](std::string code) {
    outcome.Err = std::move(code);
    outcome.Pushed = 0;
    outcome.Missing.clear();
    for (const sealedBlob& blob : sealed) outcome.Missing.push_back(blob.member);
    return outcome;
  };
  std::map<std::string, int> statuses;
  for (const auto& [first, last] : detail::relayBatches(sealed)) {
    coreapi::BlobViaRequest request{.link = setup::DecodeLink(configured.link), .method = "PUT"};
    if (!base::TrimSpace(configured.udp).empty()) request.udp = setup::DecodeLink(configured.udp);
    for (std::size_t i = first; i < last; ++i) request.items.push_back({.id = sealed[i].id, .body = sealed[i].blob});
    auto answer = options_.blobVia ? options_.blobVia(ctx, request)
                                   : base::Result<coreapi::BlobViaResponse>(base::Fail(coreapi::ErrBlobViaUnsupported));
    if (!answer) {
      if (base::Is(answer.error(), coreapi::ErrBlobViaUnsupported)) return all_missing("fleet_push_core_too_old");
      if (base::Is(answer.error(), coreapi::ErrBlobViaBusy)) {
        base::Log("guardian_fleet_push_deferred server={} reason=core_busy", server.id);
        return all_missing("fleet_push_core_busy");
      }
      base::Log("guardian_fleet_push_failed server={} path=blob_via err={}", server.id, answer.error().message());
      return all_missing("fleet_push_unreachable");
    }
    for (const coreapi::BlobItemResult& item : answer->items) statuses[item.id] = item.status;
  }
  for (const sealedBlob& blob : sealed) {
    auto found = statuses.find(blob.id);
    // An item the answer leaves out counts as status 0, the same as one that never reached the
    // store.
    const int status = found == statuses.end() ? 0 : found->second;
    if (status == 204) {
      ++outcome.Pushed;
      continue;
    }
    outcome.Missing.push_back(blob.member);
    base::Log("guardian_fleet_push_failed server={} path=blob_via member={} store_status={}", server.id,
              base::Quote(blob.member), status);
    // Unreachable overrides a refusal, and a refusal is noted just when no code is set, so the
    // order of members does not matter: 409 then 0 and 0 then 409 both end as unreachable.
    if (status <= 0) {
      outcome.Err = "fleet_push_unreachable";
    } else if (outcome.Err.empty()) {
      outcome.Err = "fleet_push_store_refused";
    }
  }
  return outcome;
}

void fleetIssuer::runLogged(const base::Context& ctx, bool full) {
  auto loaded = [&] {
    std::lock_guard hold(fleetAdminMu());
    return loadAdminState(adminPath_);
  }();
  // Where no fleet is set up, the periodic tick ends here without a log line.
  if (!loaded || !loaded->exists) return;
  // The deadline starts before the issuing lock is taken, so time spent waiting for another run
  // counts against it.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kFleetRunDeadline);
  auto result = full ? issue(run_ctx) : retryPending(run_ctx);
  cancel();
  // Both excluded errors are ordinary states for a background run; with protection off, a full
  // issue has already left its owed mark.
  if (!result && !base::Is(result.error(), errFleetNotProtected) &&
      !base::Is(result.error(), errFleetNotInitialized)) {
    base::Log("guardian_fleet_issue_failed err={}", result.error().message());
  }
}

void fleetIssuer::Run(const base::Context& ctx) {
  std::shared_ptr<loopEvents> events = events_;
  base::Clock& clock = *options_.clock;
  auto done_hook = ctx.OnDone([events] { events->Set(&loopEvents::done); });
  auto arm = [&](base::Duration delay, bool loopEvents::*flag) {
    // The callback holds its own reference to the events, so a timer that fires late touches
    // neither the issuer nor a finished loop.
    return clock.AfterFunc(delay, [events, flag] { events->Set(flag); });
  };
  base::Timer tick_timer = arm(options_.retryEvery, &loopEvents::ticked);
  std::optional<base::Timer> coalesce_timer;
  std::optional<base::Timer> busy_timer;
  while (true) {
    bool full = false;
    bool retry = false;
    {
      std::unique_lock hold(events->mu);
      events->cv.wait(hold, [&] {
        return events->done || events->trigger || events->busy || events->coalesceFired || events->busyFired ||
               events->ticked;
      });
      // The end of ctx wins over flags raised at the same time, so no new run starts after it.
      if (events->done) break;
      // The delay counts from the first request and later ones do not extend it: with 2 s,
      // requests at 0 s and 1.5 s give one issue at 2 s. The flag is taken down even when a timer
      // is already armed.
      if (std::exchange(events->trigger, false) && !coalesce_timer) {
        coalesce_timer = arm(options_.coalesce, &loopEvents::coalesceFired);
      }
      if (std::exchange(events->busy, false) && !busy_timer) busy_timer = arm(kFleetBusyRetry, &loopEvents::busyFired);
      if (std::exchange(events->coalesceFired, false)) {
        // Cleared before the issue runs, so a request that arrives during the run arms a new timer
        // and gets an issue of its own.
        coalesce_timer.reset();
        full = true;
      }
      if (std::exchange(events->busyFired, false)) {
        busy_timer.reset();
        retry = true;
      }
      if (std::exchange(events->ticked, false)) {
        // The timer fires once, so each tick has to arm the next.
        tick_timer = arm(options_.retryEvery, &loopEvents::ticked);
        retry = true;
      }
    }
    // Runs happen with the events mutex released. A push calls signalBusy on this same thread,
    // which would deadlock on a held mutex, and issueSoon would have to wait for the network. The
    // full issue goes first, so a retry due at the same moment has just its leftovers to do.
    if (full) runLogged(ctx, true);
    if (retry) runLogged(ctx, false);
  }
  tick_timer.Stop();
  if (coalesce_timer) coalesce_timer->Stop();
  if (busy_timer) busy_timer->Stop();
}

}  // namespace trelm::guardian
