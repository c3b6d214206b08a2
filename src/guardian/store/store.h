// The Guardian's persistent state under /var/lib/trelm: the desired protection state and the
// maintenance hold. One Store serialises its own file work; between processes the whole-file
// atomic replacement keeps readers consistent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time_text.h"

namespace trelm::guardian {

struct Paths {
  std::string Desired;
  std::string Transaction;
  std::string Receipt;
  std::string Staging;
  std::string Snapshots;
  std::string UpgradeIntent;
  std::string MaintenanceHold;
};

Paths DefaultPaths();

// Every file of the store is a few hundred bytes; one above this bound is refused before it is
// read (its read error names the file), so a runaway file costs neither memory nor time.
inline constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

inline constexpr std::chrono::minutes MaintenanceHoldDuration{15};
inline constexpr std::chrono::seconds kMaintenanceHoldClockSkewGrace{60};

inline const base::Sentinel ErrMaintenanceHoldUnreadable{"maintenance hold unreadable"};

struct MaintenanceHold {
  std::int64_t SchemaVersion = 0;
  std::string Reason;
  base::ZonedTime ExpiresAt{base::ZeroTime(), 0};

  bool operator==(const MaintenanceHold&) const = default;
};

struct IntentSnapshot {
  std::string Desired;
  MaintenanceHold Hold;
  bool HoldArmed = false;
};

// The outcome of the one-time migration of the legacy upgrade intent.
struct LegacyMigration {
  bool Found = false;
  bool Stale = false;
  bool RestoredDesiredOn = false;
  bool HoldArmed = false;
  bool operator==(const LegacyMigration&) const = default;
};

// The result, also when an error ends the migration part-way.
struct LegacyMigrationOutcome {
  LegacyMigration result;
  base::Status error;
};

inline constexpr std::chrono::hours kLegacyUpgradeIntentMaxAge{24};

// The write steps of the migration, replaceable one by one.
struct LegacyMigrationWrites {
  std::function<base::Status(std::string_view, base::TimePoint)> arm;
  std::function<base::Status(std::string_view)> save;
  std::function<base::Result<bool>()> clear;
  std::function<base::Status()> remove;
};

struct LoadedHold {
  MaintenanceHold hold;
  bool armed = false;
};

// The narrow views of the store its users hold.
class DesiredStore {
 public:
  virtual ~DesiredStore() = default;
  virtual base::Result<bool> ClearMaintenanceHold() = 0;
  virtual base::Result<std::string> LoadDesired() = 0;
  virtual base::Result<IntentSnapshot> LoadIntentSnapshot(base::TimePoint now) = 0;
  virtual base::Status SaveDesired(std::string_view desired) = 0;
};

class UpdateStore {
 public:
  virtual ~UpdateStore() = default;
  virtual base::Status ClearTransaction() = 0;
  virtual base::Result<std::optional<nlohmann::json>> LoadReceipt() = 0;
  virtual base::Result<std::optional<nlohmann::json>> LoadTransaction() = 0;
  // Written with the record's keys in the order the record holds them.
  virtual base::Status SaveReceipt(const base::json::Object& record) = 0;
  virtual base::Status SaveTransaction(const base::json::Object& record) = 0;
};

class LegacyIntentMigrator {
 public:
  virtual ~LegacyIntentMigrator() = default;
  virtual LegacyMigrationOutcome MigrateLegacyUpgradeIntent(base::TimePoint now) = 0;
};

class GuardianPathsProvider {
 public:
  virtual ~GuardianPathsProvider() = default;
  virtual Paths guardianPaths() const = 0;
};

class Store final : public DesiredStore, public UpdateStore, public LegacyIntentMigrator, public GuardianPathsProvider {
 public:
  explicit Store(Paths paths, std::function<base::Status(std::string_view)> sync_directory = {});

  // "on" or "off"; a missing file is "off".
  base::Result<std::string> LoadDesired() override;
  base::Status SaveDesired(std::string_view desired) override;

  // The update journal and receipt (records of the update hand-over); none when missing.
  base::Result<std::optional<nlohmann::json>> LoadTransaction() override;
  base::Status SaveTransaction(const base::json::Object& record) override;
  // The same record with its keys in byte order.
  base::Status SaveTransaction(const nlohmann::json& record);
  // A missing journal is no error and flushes nothing.
  base::Status ClearTransaction() override;
  base::Result<std::optional<nlohmann::json>> LoadReceipt() override;
  base::Status SaveReceipt(const base::json::Object& record) override;
  base::Status SaveReceipt(const nlohmann::json& record);

  // A hold with the reason, expiring 15 minutes after now, replacing any hold there.
  base::Status ArmMaintenanceHold(std::string_view reason, base::TimePoint now);
  // No file: a zero hold, not armed. An expiry more than 16 minutes ahead of now (the wall
  // clock stepped back after arming) counts as armed for 15 minutes of monotonic time from the
  // first read that saw it.
  base::Result<LoadedHold> LoadMaintenanceHold(base::TimePoint now);
  // The monotonic clock that judges a hold after a wall-clock step; the steady clock unless set.
  void SetMonotonicClock(std::function<std::chrono::nanoseconds()> monotonic);
  // True when a hold file was deleted.
  base::Result<bool> ClearMaintenanceHold() override;
  base::Result<IntentSnapshot> LoadIntentSnapshot(base::TimePoint now) override;

  // Turns an older upgrade mechanism's intent file into a "legacy_upgrade" hold with the
  // desired state "on" when it asked for protection to come back, and deletes it.
  LegacyMigrationOutcome MigrateLegacyUpgradeIntent(base::TimePoint now) override;
  LegacyMigrationOutcome MigrateLegacyUpgradeIntentWith(base::TimePoint now, const LegacyMigrationWrites& writes);

  Paths guardianPaths() const override { return paths_; }

 private:
  base::Status EnsureDirectories();
  bool ArmedAfterClockStep(const MaintenanceHold& hold);

  struct SteppedHold {
    MaintenanceHold hold;
    std::chrono::nanoseconds first_seen;
  };

  std::mutex mu_;
  const Paths paths_;
  std::function<base::Status(std::string_view)> sync_directory_;
  std::function<std::chrono::nanoseconds()> monotonic_ = [] {
    return std::chrono::steady_clock::now().time_since_epoch();
  };
  std::optional<SteppedHold> stepped_hold_;
};

Store OpenStore(Paths paths);

// The snapshot over any two readers: an unreadable hold is ErrMaintenanceHoldUnreadable.
base::Result<IntentSnapshot> LoadIntentSnapshotFrom(
    const std::function<base::Result<std::string>()>& load_desired,
    const std::function<base::Result<LoadedHold>(base::TimePoint)>& load_hold, base::TimePoint now);

// Logs a hold once when first seen armed and once when first seen expired.
class HoldObserver {
 public:
  void Observe(const MaintenanceHold& hold, bool armed, base::TimePoint now);

 private:
  std::mutex mu_;
  MaintenanceHold seen_;
  bool seen_any_ = false;
  bool armed_logged_ = false;
  bool expired_logged_ = false;
};

}  // namespace trelm::guardian
