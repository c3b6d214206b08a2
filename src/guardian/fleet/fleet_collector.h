// The administrator's collector: visits the sync store of every fleet server, reads the
// status blobs of the members' devices and their diagnostic reports, files the reports in the
// report book, erases what the book no longer wants, and keeps the statuses in
// "members-view.json" for the members view. One collection (or report erasure) runs at a
// time: whoever holds the collection slot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "fleet/records.h"
#include "guardian/fleet/admin_state.h"
#include "guardian/fleet/fleet_reports_book.h"
#include "guardianapi/fleet.h"

namespace trelm::guardian {

inline constexpr std::size_t kCollectPrefixesPerList = 64;
inline constexpr std::size_t kCollectReportsPerPrefix = 20;
inline constexpr base::Duration kCollectBudget = std::chrono::seconds(120);
inline constexpr std::int64_t kDeviceForgottenSeconds = 2'592'000;

// The three store operations on one fleet server. Get and Delete return what they achieved
// beside their error.
class blobSource {
 public:
  struct gotBlobs {
    std::map<std::string, std::string> blobs;
    std::optional<base::Error> err;
  };
  struct erasedBlobs {
    std::vector<std::string> erased;
    std::optional<base::Error> err;
  };
  virtual ~blobSource() = default;
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx, const adminServer& server,
                                                      const std::vector<std::string>& prefixes) = 0;
  virtual gotBlobs Get(const base::Context& ctx, const adminServer& server, const std::vector<std::string>& ids) = 0;
  virtual erasedBlobs Delete(const base::Context& ctx, const adminServer& server,
                             const std::vector<std::string>& ids) = 0;
};
using blobSourceFactory =
    std::function<std::shared_ptr<blobSource>(const base::Context&, const config::Config&)>;

// Through the tunnel for the server the Core runs, through the Core's blob relay otherwise.
std::shared_ptr<blobSource> newLiveBlobSource(const base::Context& ctx, const config::Config& config);

struct cachedStatus {
  std::string member;
  std::string source;
  std::string device;
  fleet::DeviceStatus status;
  std::int64_t changed_at = 0;
  bool operator==(const cachedStatus&) const = default;
};

struct fleetMembersCache {
  std::int64_t collected_at = 0;
  std::vector<cachedStatus> statuses;
  std::vector<std::string> stale_servers;
  std::vector<std::string> core_too_old_servers;
  std::vector<std::string> unreachable_servers;
  bool operator==(const fleetMembersCache&) const = default;
};

struct fetchedReport {
  std::string Member;
  std::string Source;
  fleet::Diagnostic Report;
};

// The report book as one collection sees it.
struct reportBook {
  std::set<std::string> Stored;
  std::set<std::string> Deleted;
  std::set<std::string> Evicted;
  std::map<std::string, std::vector<std::string>> Pending;
};

struct collectRound {
  std::vector<cachedStatus> Statuses;
  std::vector<fetchedReport> Reports;
  std::map<std::string, std::vector<std::string>> Erased;
  std::map<std::string, std::vector<std::string>> Evicted;
  std::set<std::string> Read;
  std::vector<std::string> Stale;
  std::vector<std::string> CoreTooOld;
  std::vector<std::string> Unreachable;
};

struct serverRead {
  std::vector<cachedStatus> statuses;
  std::vector<fetchedReport> reports;
  std::vector<std::string> erased;
  std::vector<std::string> evicted;
};

struct memberKeyOwner {
  std::string name;
  std::string key;
  bool diag = false;
};

// The report time lies more than 30 days before now.
bool deviceForgotten(std::int64_t at, std::int64_t now);

// One collection over every server of `admin`, the previous statuses by member|source|device.
collectRound collectRoundFrom(const base::Context& ctx, const adminState& admin, const config::Config& config,
                              blobSource& source, const reportBook& book, std::int64_t now,
                              const std::vector<cachedStatus>& previous);
serverRead collectServer(const base::Context& ctx, const adminServer& server,
                         const std::vector<std::string>& prefixes, const std::map<std::string, memberKeyOwner>& owners,
                         blobSource& source, const reportBook& book, std::int64_t now,
                         const std::map<std::string, const cachedStatus*>& previous,
                         std::optional<base::Error>& err);

// A queue of capacity 1: its holder runs a collection or a report erasure.
class collectionSlot {
 public:
  bool tryTake();
  // False when ctx ended first.
  bool take(const base::Context& ctx);
  void give();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

// Gives a taken slot back when it goes out of scope, also when the work threw.
class heldCollectionSlot {
 public:
  explicit heldCollectionSlot(collectionSlot& slot) : slot_(slot) {}
  ~heldCollectionSlot() { slot_.give(); }
  heldCollectionSlot(const heldCollectionSlot&) = delete;
  heldCollectionSlot& operator=(const heldCollectionSlot&) = delete;

 private:
  collectionSlot& slot_;
};

struct fleetCollectorOptions {
  std::string configPath;
  std::function<bool()> isProtected;  // absent counts as false
  base::Clock* clock = &base::RealClock();
  base::Duration every = std::chrono::minutes(15);
  base::Duration poll = std::chrono::seconds(60);
  blobSourceFactory source;
  std::string adminVersion;
};

class fleetCollector final : public fleetReportsBook {
 public:
  explicit fleetCollector(fleetCollectorOptions options);
  fleetCollector(const fleetCollector&) = delete;
  fleetCollector& operator=(const fleetCollector&) = delete;

  // The loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  // No scheduled collection before 60 s from now; Run begins with it.
  void start();
  // One tick of the loop.
  void step(const base::Context& ctx);
  // One whole collection; the caller holds the slot.
  base::Result<fleetMembersCache> collectLocked(const base::Context& ctx);
  base::Result<adminState> snapshotAdmin() const;
  std::optional<fleetMembersCache> loadCache() const;
  std::string cachePath() const;
  collectionSlot& slot() { return sem_; }

  // The members action's answer; collects first when asked to or when the cache is old.
  base::Result<guardianapi::FleetResponse> members(const base::Context& ctx, bool refresh);

  // The report book.
  reportBook loadReportBook() const;
  void storeRound(const collectRound& round, const adminState& admin) const;
  base::Result<std::vector<guardianapi::FleetReportSummary>> reportSummaries() const override;
  base::Result<fleet::Diagnostic> report(const std::string& id) const override;
  base::Result<reportDeleteOutcome> deleteReport(const base::Context& ctx, const std::string& id) override;

 private:
  std::int64_t nowSeconds() const;
  base::Status markReportDeleted(const adminState& admin, const std::string& id) const;
  std::map<std::string, base::Error> eraseReport(const base::Context& ctx, const adminState& admin,
                                                 const std::string& id);

  fleetCollectorOptions options_;
  collectionSlot sem_;
  base::Clock::TimePoint notBefore_{};
  base::Clock::TimePoint next_{};
  bool wasProtected_ = false;
};

// The collector of the daemon: 15 min rounds on a 60 s tick, the live blob source.
std::shared_ptr<fleetCollector> newLiveFleetCollector(const std::string& config_path, std::string version,
                                                      std::function<bool()> is_protected);

}  // namespace trelm::guardian
