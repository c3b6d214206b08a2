/*
 * Loads, checks and replaces the small JSON files behind the Guardian's desired state, maintenance
 * hold, update journal and receipt, and folds an older upgrade intent into the first two. A read
 * is bounded in size, parsed and then checked by value; a missing file is an ordinary answer,
 * while other failures are errors. A save checks its input, takes the lock, makes the folder
 * private and replaces the whole file. The lock is not recursive, so the snapshot and the
 * migration, which combine other locking methods, must run without it. HoldObserver has its own
 * lock and state.
 */
#include "guardian/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/duration.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "dirsync/dirsync.h"
#include "guardian/store/atomic_write.h"
#include "guardian/store/update_records.h"

namespace trelm::guardian {

Paths DefaultPaths() {
  return {.Desired = "/var/lib/trelm/guardian-state.json",
          .Transaction = "/var/lib/trelm/update/transaction.json",
          .Receipt = "/var/lib/trelm/update/receipt.json",
          .Staging = "/var/lib/trelm/update/staging",
          .Snapshots = "/var/lib/trelm/update/snapshots",
          .UpgradeIntent = "/var/lib/trelm/upgrade-intent.json",
          .MaintenanceHold = "/var/lib/trelm/maintenance-hold.json"};
}

// An empty function stands for the real folder flush. ClearTransaction alone uses it; the saves
// flush inside WriteJSONAtomically, which has a replaceable hook of its own.
Store::Store(Paths paths, std::function<base::Status(std::string_view)> sync_directory)
    : paths_(std::move(paths)),
      sync_directory_(sync_directory ? std::move(sync_directory) : dirsync::Sync) {}

// Store holds a mutex, so it can be neither copied nor moved; this works because the returned
// temporary is built directly in the caller's object.
Store OpenStore(Paths paths) { return Store(std::move(paths)); }

namespace {

bool ValidDesired(std::string_view desired) { return desired == "on" || desired == "off"; }

// "^[a-z][a-z0-9_]{0,63}$", checked without a regular expression.
bool ValidHoldReason(std::string_view reason) {
  if (reason.empty() || reason.size() > 64 || reason[0] < 'a' || reason[0] > 'z') return false;
  for (char c : reason) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// ENOENT also covers a missing parent folder, so a system where nothing was saved yet reads as
// having no files.
bool Missing(const base::Error& err) { return base::IsErrno(err, ENOENT); }

base::Result<std::string> ReadStateFile(const std::string& path) { return base::ReadFileLimited(path, kMaxStateFileBytes); }

base::Result<MaintenanceHold> DecodeHold(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  auto fields = base::json::Fields::Of(*parsed, "MaintenanceHold");
  if (!fields) return base::Fail(fields.error());
  MaintenanceHold hold;
  if (auto read = fields->Read("schema_version", hold.SchemaVersion); !read) return base::Fail(read.error());
  if (auto read = fields->Read("reason", hold.Reason); !read) return base::Fail(read.error());
  std::string expires;
  if (auto read = fields->Read("expires_at", expires); !read) return base::Fail(read.error());
  // A record without expires_at keeps the zero time, which LoadMaintenanceHold reports as a
  // missing expiry and not as a decode error. A text that is there must parse, and its zone offset
  // is kept for the log lines.
  if (!expires.empty()) {
    auto at = base::ParseRFC3339(expires);
    if (!at) return base::Fail(at.error());
    hold.ExpiresAt = *at;
  }
  return hold;
}

}  // namespace

// Caller holds mu_. Runs before each write of the desired state, journal or receipt, so a folder
// deleted or opened up since the last write is private again. The hold's folder is not in the
// list; ArmMaintenanceHold sees to it.
base::Status Store::EnsureDirectories() {
  for (const std::string& folder :
       {ParentDirectory(paths_.Desired), ParentDirectory(paths_.Transaction),
        ParentDirectory(paths_.Receipt), paths_.Staging, paths_.Snapshots}) {
    // A bare file name yields "."; refusing it keeps the working directory from being narrowed to
    // 0700. An unset staging or snapshots path stops here too.
    if (folder.empty() || folder == ".") return base::Fail(base::Error("guardian store path required"));
    if (auto made = EnsurePrivateDirectory(folder); !made) return made;
  }
  return base::Ok();
}

base::Result<std::string> Store::LoadDesired() {
  std::lock_guard lock(mu_);
  auto text = ReadStateFile(paths_.Desired);
  if (!text) {
    // Only absence gives the default. A file that cannot be read or decoded is an error, so damage
    // is not taken for "off".
    if (Missing(text.error())) return std::string("off");
    return base::Fail(base::Errorf("read desired state: {}", text.error()));
  }
  auto parsed = base::json::Parse(*text);
  if (!parsed) return base::Fail(base::Errorf("decode desired state: {}", parsed.error()));
  auto value = base::json::Decode<std::string>(*parsed);
  // null is tested apart from the decode result, so it fails even where Decode yields a value for
  // it; the message is then supplied here, as there is no error to quote.
  if (!value || parsed->is_null()) {
    return base::Fail(base::Errorf("decode desired state: {}",
                                   value ? base::Error("json: cannot unmarshal null into Go value of type string")
                                         : value.error()));
  }
  if (!ValidDesired(*value)) {
    return base::Fail(base::Errorf("invalid desired state {}", base::Quote(*value)));
  }
  return *value;
}

base::Status Store::SaveDesired(std::string_view desired) {
  if (!ValidDesired(desired)) {
    return base::Fail(base::Errorf("invalid desired state {}", base::Quote(desired)));
  }
  std::lock_guard lock(mu_);
  if (auto made = EnsureDirectories(); !made) return made;
  return WriteJSONAtomically(paths_.Desired, base::json::Value(desired));
}

namespace {

// The record as the readers will see it, so the checks judge exactly what is written.
base::Result<nlohmann::json> AsRead(const base::json::Object& record) {
  auto text = base::json::Encode(record);
  if (!text) return base::Fail(text.error());
  return base::json::Parse(*text);
}

// An object holding no Object converts to one in byte order.
base::json::Object Sorted(const nlohmann::json& record) {
  base::json::Value value = base::json::FromNlohmann(record);
  // Anything but an object becomes an empty one, so both callers validate the record before
  // converting it.
  if (const auto* object = std::get_if<base::json::Object>(&value.data())) return *object;
  return base::json::Map();
}

// The result has two layers: an error for a file that exists but is unusable, and an empty
// optional for no file. The argument what only shapes the messages, as in "read receipt: ...".
base::Result<std::optional<nlohmann::json>> ReadRecord(const std::string& path, std::string_view what) {
  auto text = ReadStateFile(path);
  if (!text) {
    if (Missing(text.error())) return std::optional<nlohmann::json>{};
    return base::Fail(base::Errorf("read {}: {}", what, text.error()));
  }
  auto parsed = base::json::Parse(*text);
  if (!parsed) return base::Fail(base::Errorf("decode {}: {}", what, parsed.error()));
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("decode {}: {}", what,
                                   base::Error("json: cannot unmarshal " + base::json::detail::KindName(*parsed) +
                                               " into Go value of type object")));
  }
  return std::optional<nlohmann::json>(std::move(*parsed));
}

}  // namespace

base::Result<std::optional<nlohmann::json>> Store::LoadTransaction() {
  std::lock_guard lock(mu_);
  auto record = ReadRecord(paths_.Transaction, "transaction");
  if (!record || !*record) return record;
  if (auto valid = ValidateTransaction(**record); !valid) return base::Fail(valid.error());
  return record;
}

base::Status Store::SaveTransaction(const base::json::Object& record) {
  // The encoded and reparsed form is what gets validated, but the object itself is written, so the
  // caller's key order reaches the file.
  auto read = AsRead(record);
  if (!read) return base::Fail(read.error());
  if (auto valid = ValidateTransaction(*read); !valid) return valid;
  std::lock_guard lock(mu_);
  if (auto made = EnsureDirectories(); !made) return made;
  return WriteJSONAtomically(paths_.Transaction, record);
}

base::Status Store::SaveTransaction(const nlohmann::json& record) {
  if (auto valid = ValidateTransaction(record); !valid) return valid;
  return SaveTransaction(Sorted(record));
}

base::Status Store::ClearTransaction() {
  std::lock_guard lock(mu_);
  if (auto made = EnsureDirectories(); !made) return made;
  if (::unlink(paths_.Transaction.c_str()) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Errorf("clear transaction: {}", base::PathError("remove", paths_.Transaction, errno)));
  }
  // A deletion is sure to survive a crash only once the folder is flushed; without this an old
  // journal could reappear. When the flush fails the file is already unlinked, so the caller gets
  // an error although a load finds no journal.
  if (auto synced = sync_directory_(ParentDirectory(paths_.Transaction)); !synced) {
    return base::Fail(base::Errorf("sync cleared transaction: {}", synced.error()));
  }
  return base::Ok();
}

base::Result<std::optional<nlohmann::json>> Store::LoadReceipt() {
  std::lock_guard lock(mu_);
  auto record = ReadRecord(paths_.Receipt, "receipt");
  if (!record || !*record) return record;
  if (!ValidReceipt(**record)) return base::Fail(base::Error("invalid receipt"));
  return record;
}

base::Status Store::SaveReceipt(const base::json::Object& record) {
  auto read = AsRead(record);
  if (!read || !ValidReceipt(*read)) return base::Fail(base::Error("invalid receipt"));
  std::lock_guard lock(mu_);
  if (auto made = EnsureDirectories(); !made) return made;
  return WriteJSONAtomically(paths_.Receipt, record);
}

base::Status Store::SaveReceipt(const nlohmann::json& record) {
  if (!ValidReceipt(record)) return base::Fail(base::Error("invalid receipt"));
  return SaveReceipt(Sorted(record));
}

base::Status Store::ArmMaintenanceHold(std::string_view reason, base::TimePoint now) {
  if (!ValidHoldReason(reason)) {
    return base::Fail(base::Errorf("invalid maintenance hold reason {}", base::Quote(reason)));
  }
  std::lock_guard lock(mu_);
  if (paths_.MaintenanceHold.empty()) {
    return base::Fail(base::Error("guardian maintenance hold path required"));
  }
  // Makes only the hold's own folder, so arming does not depend on the update folders.
  if (auto made = EnsurePrivateDirectory(ParentDirectory(paths_.MaintenanceHold)); !made) return made;
  const auto expires = now + MaintenanceHoldDuration;
  base::json::Object hold;
  hold.Add("schema_version", 1);
  hold.Add("reason", reason);
  hold.Add("expires_at", base::FormatRFC3339NanoLocal(expires));
  return WriteJSONAtomically(paths_.MaintenanceHold, hold);
}

base::Result<LoadedHold> Store::LoadMaintenanceHold(base::TimePoint now) {
  std::lock_guard lock(mu_);
  if (paths_.MaintenanceHold.empty()) {
    return base::Fail(base::Error("guardian maintenance hold path required"));
  }
  auto text = ReadStateFile(paths_.MaintenanceHold);
  if (!text) {
    if (Missing(text.error())) return LoadedHold{};
    return base::Fail(base::Errorf("read maintenance hold: {}", text.error()));
  }
  auto hold = DecodeHold(*text);
  if (!hold) return base::Fail(base::Errorf("decode maintenance hold: {}", hold.error()));
  if (hold->SchemaVersion != 1) {
    return base::Fail(base::Errorf("unsupported maintenance hold schema {}", hold->SchemaVersion));
  }
  if (!ValidHoldReason(hold->Reason)) return base::Fail(base::Error("invalid maintenance hold reason"));
  if (base::IsZero(hold->ExpiresAt.time)) return base::Fail(base::Error("maintenance hold has no expiry"));
  // The limit is 15 minutes of life plus 60 seconds of grace. A hold armed at 10:00 ends at 10:15;
  // if the clock then goes back to 09:00, the expiry is 75 minutes ahead, over the 16 allowed, and
  // monotonic time decides. After a step to 09:59:30 it is 15.5 minutes ahead and the wall clock
  // still decides.
  if (hold->ExpiresAt.time > now + MaintenanceHoldDuration + kMaintenanceHoldClockSkewGrace) {
    return LoadedHold{.hold = *hold, .armed = ArmedAfterClockStep(*hold)};
  }
  // Strictly later: at the expiry instant the hold is no longer armed, yet it is still returned,
  // so callers can tell expired from absent.
  return LoadedHold{.hold = *hold, .armed = hold->ExpiresAt.time > now};
}

// An expiry further ahead than any hold is armed for means the wall clock stepped back since
// the hold was armed; the wall clock cannot judge its age any more, so the monotonic time
// since this store first saw it does, bounded by the hold's life.
bool Store::ArmedAfterClockStep(const MaintenanceHold& hold) {
  const std::chrono::nanoseconds monotonic_now = monotonic_();
  // The whole record is compared, so another expiry or reason starts a new 15 minutes, while
  // repeated reads of one hold keep first_seen and cannot prolong it. First seen at 100 s of
  // monotonic time, a hold stays armed until just before 1000 s.
  if (!stepped_hold_ || !(stepped_hold_->hold == hold)) {
    stepped_hold_ = SteppedHold{.hold = hold, .first_seen = monotonic_now};
  }
  return monotonic_now - stepped_hold_->first_seen < MaintenanceHoldDuration;
}

void Store::SetMonotonicClock(std::function<std::chrono::nanoseconds()> monotonic) {
  // A first_seen already stored stays on the old clock's scale, so set the clock before the first
  // load that meets a stepped hold.
  std::lock_guard lock(mu_);
  monotonic_ = std::move(monotonic);
}

base::Result<bool> Store::ClearMaintenanceHold() {
  std::lock_guard lock(mu_);
  if (paths_.MaintenanceHold.empty()) {
    return base::Fail(base::Error("guardian maintenance hold path required"));
  }
  std::error_code ec;
  // remove gives false both for a missing file and for a failure; only ec tells them apart.
  if (std::filesystem::remove(paths_.MaintenanceHold, ec)) return true;
  if (ec) {
    return base::Fail(base::Errorf("remove maintenance hold: {}",
                                   base::PathError("remove", paths_.MaintenanceHold, ec.value())));
  }
  return false;
}

base::Result<IntentSnapshot> Store::LoadIntentSnapshot(base::TimePoint now) {
  return LoadIntentSnapshotFrom([this] { return LoadDesired(); },
                                [this](base::TimePoint at) { return LoadMaintenanceHold(at); }, now);
}

base::Result<IntentSnapshot> LoadIntentSnapshotFrom(
    const std::function<base::Result<std::string>()>& load_desired,
    const std::function<base::Result<LoadedHold>(base::TimePoint)>& load_hold, base::TimePoint now) {
  auto desired = load_desired();
  if (!desired) return base::Fail(desired.error());
  auto hold = load_hold(now);
  if (!hold) {
    base::Error err = base::Errorf("{}: {}", ErrMaintenanceHoldUnreadable.text(), hold.error());
    // The sentinel lets callers recognise this case without matching text. The snapshot fails as a
    // whole, so an unreadable hold cannot pass for no hold.
    err.WithSentinel(ErrMaintenanceHoldUnreadable);
    return base::Fail(std::move(err));
  }
  return IntentSnapshot{.Desired = *desired, .Hold = hold->hold, .HoldArmed = hold->armed};
}

LegacyMigrationOutcome Store::MigrateLegacyUpgradeIntent(base::TimePoint now) {
  const std::string path = paths_.UpgradeIntent;
  return MigrateLegacyUpgradeIntentWith(
      now, {.arm = [this](std::string_view reason, base::TimePoint at) { return ArmMaintenanceHold(reason, at); },
            .save = [this](std::string_view desired) { return SaveDesired(desired); },
            .clear = [this] { return ClearMaintenanceHold(); },
            .remove = [path]() -> base::Status {
              // The errno must stay in the error, because the migration treats ENOENT as already
              // removed.
              if (::unlink(path.c_str()) != 0) return base::Fail(base::PathError("remove", path, errno));
              return base::Ok();
            }});
}

LegacyMigrationOutcome Store::MigrateLegacyUpgradeIntentWith(base::TimePoint now,
                                                             const LegacyMigrationWrites& writes) {
  const std::string& path = paths_.UpgradeIntent;
  if (path.empty()) return {{}, base::Fail(base::Error("guardian upgrade intent path required"))};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return {{}, base::Fail(base::Errorf("stat legacy upgrade intent: {}", base::PathError("stat", path, errno)))};
  }
  const base::TimePoint modified(std::chrono::seconds(info.st_mtim.tv_sec) +
                                 std::chrono::nanoseconds(info.st_mtim.tv_nsec));
  // 25 hours is stale, exactly 24 is not, and a modification time in the future gives a negative
  // age and counts as fresh. A stale intent is deleted without its content being read.
  if (now - modified > kLegacyUpgradeIntentMaxAge) {
    const LegacyMigration stale{.Found = true, .Stale = true};
    if (auto removed = writes.remove(); !removed && !Missing(removed.error())) {
      return {stale, base::Fail(base::Errorf("remove stale legacy upgrade intent: {}", removed.error()))};
    }
    return {stale, base::Ok()};
  }
  auto text = ReadStateFile(path);
  if (!text) {
    // The file vanished between stat and read, which counts as never found.
    if (Missing(text.error())) return {};
    return {{.Found = true}, base::Fail(base::Errorf("read legacy upgrade intent: {}", text.error()))};
  }
  LegacyMigration result{.Found = true};
  // Anything but a well-formed intent that says protection stays off brings it back.
  bool restore = true;
  if (auto parsed = base::json::Parse(*text)) {
    if (auto fields = base::json::Fields::Of(*parsed, "UpgradeIntent")) {
      auto schema = fields->Get<std::int64_t>("schema_version");
      auto desired_on = fields->Get<bool>("desired_on");
      // Only schema 1 with desired_on false clears restore. Schema 2 with the same false, a
      // missing field or text that is not JSON leaves it true.
      restore = !schema || !desired_on || *schema != 1 || *desired_on;
    }
  }
  if (restore) {
    // The hold goes first, so "on" is not saved without it, and a failed arming leaves the desired
    // state untouched. The intent is deleted last, so a failure at either step keeps it for
    // another run.
    if (auto armed = writes.arm("legacy_upgrade", now); !armed) return {result, armed};
    result.HoldArmed = true;
    if (auto saved = writes.save("on"); !saved) return {result, saved};
    result.RestoredDesiredOn = true;
  }
  if (auto removed = writes.remove(); !removed && !Missing(removed.error())) {
    if (result.RestoredDesiredOn) {
      // This tests whether clearing failed, not its true or false answer: a hold already gone also
      // counts as taken back. If clearing fails, HoldArmed stays true and the deletion error is
      // still the one returned.
      if (auto cleared = writes.clear(); !cleared) {
        base::Log("guardian_legacy_upgrade_intent_hold_rollback_failed err={}", cleared.error());
      } else {
        result.HoldArmed = false;
      }
    }
    return {result, base::Fail(base::Errorf("remove legacy upgrade intent: {}", removed.error()))};
  }
  return {result, base::Ok()};
}

namespace {

std::string SecondsText(std::chrono::nanoseconds d) {
  return base::FormatDuration(base::Round(d, std::chrono::seconds(1)));
}

std::string ExpiryText(const MaintenanceHold& hold) {
  return base::FormatRFC3339(hold.ExpiresAt.time, hold.ExpiresAt.offset_seconds);
}

// The zone offset and SchemaVersion are left out, so the same instant written in another zone is
// the same hold and is not logged again.
bool SameHold(const MaintenanceHold& a, const MaintenanceHold& b) {
  return a.Reason == b.Reason && a.ExpiresAt.time == b.ExpiresAt.time;
}

}  // namespace

void HoldObserver::Observe(const MaintenanceHold& hold, bool armed, base::TimePoint now) {
  std::lock_guard lock(mu_);
  // A zero expiry means no hold. Everything is forgotten, so the same hold appearing again is
  // logged as new.
  if (base::IsZero(hold.ExpiresAt.time)) {
    seen_ = {};
    seen_any_ = armed_logged_ = expired_logged_ = false;
    return;
  }
  if (!seen_any_ || !SameHold(hold, seen_)) {
    seen_ = hold;
    seen_any_ = true;
    armed_logged_ = expired_logged_ = false;
  }
  if (armed && !armed_logged_) {
    armed_logged_ = true;
    base::Log("guardian_maintenance_hold_armed reason={} expires_at={} in={}", hold.Reason,
              ExpiryText(hold), SecondsText(hold.ExpiresAt.time - now));
  }
  // A hold first met after its expiry gets only this line, with no armed line before it.
  if (!armed && !expired_logged_) {
    expired_logged_ = true;
    base::Log(
        "guardian_maintenance_hold_expired reason={} expires_at={} ago={} "
        "note=protection_not_restored_by_expiry",
        hold.Reason, ExpiryText(hold), SecondsText(now - hold.ExpiresAt.time));
  }
}

}  // namespace trelm::guardian
