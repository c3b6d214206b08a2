/*
 * Keeps a cached picture of the members' devices and answers the members query from it. The timed
 * loop (Run, step) and the query (members) both collect through collectLocked, which snapshots the
 * administrator state, visits the servers, files the reports and rewrites the cache file. Whoever
 * calls it must hold the slot sem_, so two collections never work on the cache at once. start has
 * to run before the first step, as Run does. The timing fields are used without a lock, so step
 * belongs to a single thread.
 */
#include "guardian/fleet/fleet_collector.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/crash_text.h"
#include "fleetfile/write_json.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_view.h"
#include "guardian/fleet/issue_outcome.h"
#include "guardian/fleet/member_views.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::size_t kCacheMaxBytes = 64 << 20;
constexpr base::Duration kStartGrace = std::chrono::seconds(60);

// The field names here and in CacheJSON must match those DecodeCache reads, or the next load loses
// the values.
json::Value CachedJSON(const cachedStatus& s) {
  return json::Object()
      .Add("member", s.member)
      .Add("source", s.source)
      .Add("device", s.device)
      .Add("status", fleet::ToJSON(s.status))
      .AddOmitEmpty("changed_at", s.changed_at);
}

json::Value CacheJSON(const fleetMembersCache& c) {
  return json::Object()
      .Add("collected_at", c.collected_at)
      .Add("statuses", json::NullIfEmpty(json::ArrayOf(c.statuses, CachedJSON)))
      .AddOmitEmpty("stale_servers", json::ArrayOf(c.stale_servers))
      .AddOmitEmpty("core_too_old_servers", json::ArrayOf(c.core_too_old_servers))
      .AddOmitEmpty("unreachable_servers", json::ArrayOf(c.unreachable_servers));
}

base::Result<fleetMembersCache> DecodeCache(std::string_view text) {
  nlohmann::json tree;
  auto fields = json::ParseFields(text, "fleetMembersCache", tree);
  if (!fields) return base::Fail(fields.error());
  fleetMembersCache cache;
  auto read_status = [](const json::Fields& f) -> base::Result<cachedStatus> {
    cachedStatus s;
    if (auto read = json::FirstFailure({f.Read("member", s.member), f.Read("source", s.source),
                                        f.Read("device", s.device), f.Read("changed_at", s.changed_at)});
        !read) {
      return base::Fail(read.error());
    }
    // A missing or null status is accepted and leaves the default one in place.
    const auto status = f.json().find("status");
    if (status != f.json().end() && !status->is_null()) {
      auto decoded = fleet::DecodeDeviceStatus(status->dump());
      if (!decoded) return base::Fail(decoded.error());
      s.status = std::move(*decoded);
    }
    return s;
  };
  if (auto read = json::FirstFailure(
          {fields->Read("collected_at", cache.collected_at),
           json::ReadRecords(*fields, "statuses", "cachedStatus", read_status, cache.statuses),
           fields->Read("stale_servers", cache.stale_servers),
           fields->Read("core_too_old_servers", cache.core_too_old_servers),
           fields->Read("unreachable_servers", cache.unreachable_servers)});
      !read) {
    return base::Fail(read.error());
  }
  return cache;
}

}  // namespace

// Never waits for the holder: step would rather skip a round than queue behind another collection.
bool collectionSlot::tryTake() {
  std::lock_guard hold(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool collectionSlot::take(const base::Context& ctx) {
  // Registered before the lock is taken: an ended context runs it at once, on this thread.
  auto wake = ctx.OnDone([this] {
    // Taking the mutex before notifying closes the gap in which a waiter has checked the context
    // but is not yet asleep and would miss the wake-up.
    std::lock_guard inner(mu_);
    freed_.notify_all();
  });
  std::unique_lock hold(mu_);
  freed_.wait(hold, [&] { return !held_ || ctx.Done(); });
  // The wait ends with the slot still held only if the context is done. A free slot is taken even
  // when the context has already ended.
  if (held_) return false;
  held_ = true;
  return true;
}

void collectionSlot::give() {
  std::lock_guard hold(mu_);
  held_ = false;
  freed_.notify_all();
}

fleetCollector::fleetCollector(fleetCollectorOptions options) : options_(std::move(options)) {}

std::int64_t fleetCollector::nowSeconds() const { return unixSeconds(*options_.clock); }

std::string fleetCollector::cachePath() const {
  return (fs::path(options_.configPath).parent_path() / "fleet" / "members-view.json").string();
}

// A missing, unreadable or undecodable file, or one with collection time 0, all count as no cache,
// so a damaged file leads to a new collection and not to an error.
std::optional<fleetMembersCache> fleetCollector::loadCache() const {
  auto bytes = base::ReadFileLimited(cachePath(), kCacheMaxBytes);
  if (!bytes) return std::nullopt;
  auto cache = DecodeCache(*bytes);
  if (!cache || cache->collected_at == 0) return std::nullopt;
  return std::move(*cache);
}

// The administrator lock covers only the load. Callers work on their own copy, so slow visits to
// servers do not block administrator actions.
base::Result<adminState> fleetCollector::snapshotAdmin() const {
  std::lock_guard hold(fleetAdminMu());
  auto loaded = loadAdminState(adminStatePath(options_.configPath));
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->exists) return base::Fail(errFleetNotInitialized);
  return std::move(loaded->state);
}

void fleetCollector::start() { notBefore_ = options_.clock->Now() + kStartGrace; }

void fleetCollector::Run(const base::Context& ctx) {
  start();
  while (ctx.Wait(options_.poll)) {
    // An exception costs one tick only; the loop goes on, and heldCollectionSlot has given the
    // slot back during unwinding.
    try {
      step(ctx);
    } catch (...) {
      base::Log("guardian_fleet_collect_panicked recovered={}\n{}", base::ThrownValue(std::current_exception()),
                base::CurrentStack());
    }
  }
}

// Losing protection stops scheduled rounds and clears wasProtected_, so regaining it makes a round
// due without waiting out the old interval.
void fleetCollector::step(const base::Context& ctx) {
  if (!options_.isProtected || !options_.isProtected()) {
    wasProtected_ = false;
    return;
  }
  const base::Clock::TimePoint now = options_.clock->Now();
  if (!wasProtected_) {
    wasProtected_ = true;
    // With start at 0 s, protection seen at 20 s makes the round due at 60 s; protection first
    // seen at 600 s makes it due at once.
    next_ = std::max(now, notBefore_);
  }
  if (now < next_) return;
  // Moved on before the slot is tried, so a busy slot or a failed round is retried after a full
  // interval, not at the next tick.
  next_ = now + options_.every;
  if (!sem_.tryTake()) return;
  heldCollectionSlot held(sem_);
  // The time limit applies to scheduled rounds; members passes its caller's context on unchanged.
  auto [round_ctx, cancel] = base::WithTimeout(ctx, kCollectBudget);
  auto collected = collectLocked(round_ctx);
  cancel();
  // A Mac without an initialized fleet gets here every round, so that case is not logged.
  if (!collected && !base::Is(collected.error(), errFleetNotInitialized)) {
    base::Log("guardian_fleet_collect_failed err={}", collected.error().message());
  }
}

base::Result<fleetMembersCache> fleetCollector::collectLocked(const base::Context& ctx) {
  auto admin = snapshotAdmin();
  if (!admin) return base::Fail(admin.error());
  auto config = readFleetConfig(options_.configPath);
  if (!config) return base::Fail(config.error());
  std::vector<cachedStatus> previous;
  // Without a usable cache the round starts with no history, and each status gets the current time
  // as changed_at.
  if (auto cache = loadCache()) previous = std::move(cache->statuses);
  std::shared_ptr<blobSource> source = options_.source(ctx, *config);
  const reportBook book = loadReportBook();
  collectRound round = collectRoundFrom(ctx, *admin, *config, *source, book, nowSeconds(), previous);
  // Must come before the lists are moved out of round below, since it is given the whole round.
  storeRound(round, *admin);
  fleetMembersCache cache{.collected_at = nowSeconds(), .statuses = std::move(round.Statuses)};
  std::set<std::string> servers;
  for (const adminServer& server : admin->servers) servers.insert(server.id);
  // Carries over statuses of servers that are still in the fleet but were not fully read. If A was
  // read and B was unreachable, A's entries come from this round alone and B's old ones stay.
  // Entries of a removed server are dropped.
  for (cachedStatus& status : previous) {
    if (servers.contains(status.source) && !round.Read.contains(status.source)) {
      cache.statuses.push_back(std::move(status));
    }
  }
  cache.stale_servers = std::move(round.Stale);
  cache.core_too_old_servers = std::move(round.CoreTooOld);
  cache.unreachable_servers = std::move(round.Unreachable);
  // A failed write is only logged: the caller still gets the new result, but the next loadCache
  // will not see it.
  if (auto written = fleetfile::WriteJSONAtomic(cachePath(), CacheJSON(cache), 0600); !written) {
    base::Log("guardian_fleet_members_cache_write_failed err={}", written.error().message());
  }
  base::Log(
      "guardian_fleet_collected statuses={} reports={} read_servers={} stale_servers={} core_too_old_servers={} "
      "unreachable_servers={}",
      cache.statuses.size(), round.Reports.size(), round.Read.size(), cache.stale_servers.size(),
      cache.core_too_old_servers.size(), cache.unreachable_servers.size());
  return cache;
}

base::Result<guardianapi::FleetResponse> fleetCollector::members(const base::Context& ctx, bool refresh) {
  auto fresh = [this](const std::optional<fleetMembersCache>& cache) {
    return cache && cache->collected_at > nowSeconds() - kMembersCacheFreshSeconds;
  };
  std::optional<fleetMembersCache> cache = loadCache();
  const bool is_protected = options_.isProtected && options_.isProtected();
  // Without protection no collection runs, even on refresh, and the answer comes from whatever
  // cache exists.
  if ((refresh || !fresh(cache)) && is_protected) {
    if (!sem_.take(ctx)) {
      // The context ended while waiting; the last holder may have written a newer cache meanwhile,
      // so it is read again.
      cache = loadCache();
    } else {
      heldCollectionSlot held(sem_);
      // Read again under the slot: if another caller collected during the wait, the cache may now
      // be fresh and a plain query needs no second round. A refresh collects regardless.
      cache = loadCache();
      if (refresh || !fresh(cache)) {
        auto collected = collectLocked(ctx);
        // A failed collection is returned as the error; the older cache is not used in its place.
        if (!collected) return base::Fail(collected.error());
        cache = std::move(*collected);
      }
    }
  }
  // Loaded after the collection, so members added or removed while it ran are reflected in the
  // answer.
  auto admin = snapshotAdmin();
  if (!admin) return base::Fail(admin.error());
  guardianapi::FleetResponse response = fleetView(*admin);
  response.MemberViews =
      buildMemberViews(*admin, cache ? cache->statuses : std::vector<cachedStatus>{}, nowSeconds(),
                       options_.adminVersion);
  // With no cache the view still lists the fleet, and the collection fields keep their defaults.
  if (cache) {
    response.StaleServers = cache->stale_servers;
    response.CoreTooOldServers = cache->core_too_old_servers;
    response.UnreachableServers = cache->unreachable_servers;
    response.CollectedAt = cache->collected_at;
  }
  return response;
}

// The clock, interval and tick are left to the defaults in fleetCollectorOptions.
std::shared_ptr<fleetCollector> newLiveFleetCollector(const std::string& config_path, std::string version,
                                                      std::function<bool()> is_protected) {
  return std::make_shared<fleetCollector>(fleetCollectorOptions{.configPath = config_path,
                                                                .isProtected = std::move(is_protected),
                                                                .source = newLiveBlobSource,
                                                                .adminVersion = std::move(version)});
}

}  // namespace trelm::guardian
