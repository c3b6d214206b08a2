/*
 * Runs the store against real files in a temporary folder and checks what saves leave on disk,
 * what loads accept or refuse, and the error texts. Contents that the store's own saves would
 * refuse are planted with WriteFileAtomic and then loaded. The hold and observer tests pass fixed
 * times as now, so expiry needs no waiting; the migration tests start from the system clock,
 * because the age of a file is measured against it. Each fixture builds a Store over a fresh
 * folder for each test.
 */
#include "guardian/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/time_text.h"
#include "guardian/store/atomic_write.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The mask drops the file type and keeps the permission bits, so the result compares directly with
// 0600u. A failed stat is recorded as a test failure and yields 0.
unsigned Mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Mirrors the layout of DefaultPaths below a root of the test's own; none of the folders exist
// until the store makes them.
Paths PathsUnder(const std::string& root) {
  const std::string lib = root + "/var/lib/trelm";
  return {.Desired = lib + "/guardian-state.json",
          .Transaction = lib + "/update/transaction.json",
          .Receipt = lib + "/update/receipt.json",
          .Staging = lib + "/update/staging",
          .Snapshots = lib + "/update/snapshots",
          .UpgradeIntent = lib + "/upgrade-intent.json",
          .MaintenanceHold = lib + "/maintenance-hold.json"};
}

base::TimePoint At(std::string_view text) { return base::ParseRFC3339(text).value().time; }

// The members depend on each other in declaration order: paths_ is built from dir_, and store_
// from paths_.
class StoreTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  Paths paths_ = PathsUnder(dir_.path());
  Store store_{paths_};
};

TEST_F(StoreTest, DesiredStateIsTheBareStringInPrivateFolders) {
  auto missing = store_.LoadDesired();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "off");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("var"))) << "a read creates nothing";

  ASSERT_TRUE(store_.SaveDesired("on"));
  // The quotes are part of the file: it is a JSON string of four bytes with no newline after it.
  EXPECT_EQ(base::ReadFile(paths_.Desired).value(), "\"on\"");
  EXPECT_EQ(Mode(paths_.Desired), 0600u);
  // One save of the desired state also makes the folders of the update files, since
  // EnsureDirectories prepares them together.
  for (const auto& folder : {dir_.Join("var/lib/trelm"), dir_.Join("var/lib/trelm/update"), paths_.Staging,
                             paths_.Snapshots}) {
    EXPECT_EQ(Mode(folder), 0700u) << folder;
  }
  EXPECT_EQ(store_.LoadDesired().value(), "on");
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("var/lib/trelm"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".guardian-"));
    ++entries;
  }
  // The two entries are guardian-state.json and the update folder, so a leftover under any other
  // name would show in the count.
  EXPECT_EQ(entries, 2);

  // Loosens the folder between two saves to show that the mode is set on each save and not just at
  // creation.
  ASSERT_EQ(::chmod(dir_.Join("var/lib/trelm").c_str(), 0755), 0);
  ASSERT_TRUE(store_.SaveDesired("off"));
  EXPECT_EQ(Mode(dir_.Join("var/lib/trelm")), 0700u) << "an existing folder is narrowed";
  EXPECT_EQ(store_.SaveDesired("ON").error().message(), "invalid desired state \"ON\"");
}

TEST_F(StoreTest, DesiredStateReadingIsStrict) {
  struct Case {
    std::string text;
    std::string want;  // the state, or the error
    bool ok;
  };
  // Whitespace around the JSON string is accepted, but inside it is part of the value. A bare on
  // is not JSON, and text after the string spoils it, so these fail in decoding before the value
  // is looked at.
  const std::vector<Case> cases = {
      {"\"on\"", "on", true},
      {" \n\"off\"\t\n", "off", true},
      {"\"ON\"", "invalid desired state \"ON\"", false},
      {"\" on\"", "invalid desired state \" on\"", false},
      {"on", "decode desired state: ", false},
      {"\"on\" \"off\"", "decode desired state: ", false},
      {"\"on\"x", "decode desired state: ", false},
      {"1", "decode desired state: json: cannot unmarshal number into Go value of type string", false},
  };
  // This save creates the folder into which the loop plants its files.
  ASSERT_TRUE(store_.SaveDesired("off"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.Desired, c.text));
    auto got = store_.LoadDesired();
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want));
    }
  }
}

TEST_F(StoreTest, AFailingFolderFlushIsTheWritesErrorWithTheNewContentInPlace) {
  ASSERT_TRUE(store_.SaveDesired("off"));
  // The hook is a global shared by the whole test program, so it is put back before the first
  // assertion that could end this test early.
  auto previous = detail::sync_folder;
  detail::sync_folder = [](std::string_view) -> base::Status { return base::Fail(base::Error("sync: injected")); };
  auto saved = store_.SaveDesired("on");
  detail::sync_folder = previous;
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "sync: injected");
  // The rename comes before the folder flush, so a failed save does not mean that the old content
  // is still there.
  EXPECT_EQ(base::ReadFile(paths_.Desired).value(), "\"on\"");
}

TEST_F(StoreTest, TheHoldExpiresFifteenMinutesAfterArming) {
  const auto armed_at = At("2026-12-15T10:00:00Z");
  ASSERT_TRUE(store_.ArmMaintenanceHold("upgrade", armed_at));
  EXPECT_EQ(Mode(paths_.MaintenanceHold), 0600u);
  const std::string stored = base::ReadFile(paths_.MaintenanceHold).value();
  // Key order is part of the check: the fields are written in the order in which they were added.
  EXPECT_THAT(stored, ::testing::StartsWith(R"({"schema_version":1,"reason":"upgrade","expires_at":"2026-12-15T)"));
  EXPECT_THAT(stored, ::testing::EndsWith(R"("})"));

  // One second before the end: 10:00:00 plus 15 minutes is 10:15:00.
  auto before = store_.LoadMaintenanceHold(At("2026-12-15T10:14:59Z"));
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_TRUE(before->armed);
  EXPECT_EQ(before->hold.Reason, "upgrade");
  EXPECT_EQ(before->hold.ExpiresAt.time, At("2026-12-15T10:15:00Z"));
  // The boundary belongs to expired, as the store asks for an expiry strictly later than now.
  auto at_expiry = store_.LoadMaintenanceHold(At("2026-12-15T10:15:00Z"));
  ASSERT_TRUE(at_expiry);
  EXPECT_FALSE(at_expiry->armed) << "expired, still returned";

  // The first call deletes the expired hold; the second finds no file, which is the answer false
  // and not an error.
  EXPECT_EQ(store_.ClearMaintenanceHold().value(), true);
  EXPECT_EQ(store_.ClearMaintenanceHold().value(), false);
  auto none = store_.LoadMaintenanceHold(armed_at);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->armed);
  EXPECT_TRUE(base::IsZero(none->hold.ExpiresAt.time));
}

TEST_F(StoreTest, HoldReasonsFollowThePattern) {
  const auto now = At("2026-12-15T10:00:00Z");
  // Each reason breaks one rule: a capital, no characters, a leading digit, a hyphen, and 65
  // characters where 64 is the limit.
  for (const std::string& reason : std::vector<std::string>{"Upgrade", "", "1up", "up-grade", std::string(65, 'a')}) {
    EXPECT_THAT(store_.ArmMaintenanceHold(reason, now).error().message(),
                ::testing::StartsWith("invalid maintenance hold reason \""));
  }
  EXPECT_FALSE(std::filesystem::exists(paths_.MaintenanceHold)) << "nothing was touched";
  // The longest reason allowed, one character shorter than the one refused above.
  EXPECT_TRUE(store_.ArmMaintenanceHold(std::string(64, 'a'), now));
  EXPECT_TRUE(store_.ArmMaintenanceHold("legacy_upgrade", now));
}

TEST_F(StoreTest, AnUnreadableHoldFailsEverySnapshot) {
  const auto now = At("2026-12-15T10:00:00Z");
  // With a readable desired state in place, a failing snapshot can only come from the hold.
  ASSERT_TRUE(store_.SaveDesired("on"));
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"schema_version":1,"reason":"upgrade","expires_at":"2026-12-15T10:20:00Z"})",
       "maintenance hold expiry too far in the future"},
      {R"({"schema_version":2,"reason":"upgrade","expires_at":"2026-12-15T10:10:00Z"})",
       "unsupported maintenance hold schema 2"},
      {R"({"schema_version":1,"reason":"Upgrade","expires_at":"2026-12-15T10:10:00Z"})",
       "invalid maintenance hold reason"},
      {R"({"schema_version":1,"reason":"upgrade"})", "maintenance hold has no expiry"},
      {R"({"schema_version":1,"reason":"upgrade","expires_at":"2026-12-15T10:10:00Z"} {})",
       "decode maintenance hold: "},
      {"not json", "decode maintenance hold: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.MaintenanceHold, c.text));
    auto hold = store_.LoadMaintenanceHold(now);
    ASSERT_FALSE(hold);
    EXPECT_THAT(hold.error().message(), ::testing::StartsWith(c.want));
    auto snapshot = store_.LoadIntentSnapshot(now);
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(base::Is(snapshot.error(), ErrMaintenanceHoldUnreadable));
    EXPECT_THAT(snapshot.error().message(), ::testing::StartsWith("maintenance hold unreadable: " + c.want));
  }
  // Unknown keys are ignored; arming over an unreadable hold repairs it.
  ASSERT_TRUE(base::WriteFileAtomic(
      paths_.MaintenanceHold,
      R"({"schema_version":1,"reason":"upgrade","expires_at":"2026-12-15T10:10:00.5+08:00","by":"cli"})"));
  // 10:10:00.5 at +08:00 is 02:10:00.5 UTC, ten minutes and half a second after the time passed
  // in, so the wall clock decides and the hold is armed.
  auto odd_zone = store_.LoadMaintenanceHold(At("2026-12-15T02:00:00Z"));
  ASSERT_TRUE(odd_zone) << odd_zone.error().message();
  EXPECT_TRUE(odd_zone->armed);
  // Half an object cannot be parsed, but arming replaces the file without reading it.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.MaintenanceHold, "{"));
  ASSERT_TRUE(store_.ArmMaintenanceHold("upgrade", now));
  auto snapshot = store_.LoadIntentSnapshot(now);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->Desired, "on");
  EXPECT_TRUE(snapshot->HoldArmed);
}

TEST(HoldObserverTest, LogsEachHoldOnceArmedAndOnceExpired) {
  base::LogCapture log;
  HoldObserver observer;
  const MaintenanceHold hold{.SchemaVersion = 1, .Reason = "upgrade",
                             .ExpiresAt = {At("2026-12-15T10:15:00Z"), 0}};
  // The first call logs the armed line, 14m59s before the expiry; the second brings the same hold
  // and adds nothing.
  observer.Observe(hold, true, At("2026-12-15T10:00:01Z"));
  observer.Observe(hold, true, At("2026-12-15T10:05:00Z"));
  // The change to not armed logs the expired line, 30 seconds after the expiry; the repeat adds
  // nothing.
  observer.Observe(hold, false, At("2026-12-15T10:15:30Z"));
  observer.Observe(hold, false, At("2026-12-15T10:16:00Z"));
  // The zero hold makes the observer forget, so the same hold in the next call counts as new and
  // logs the armed line a second time.
  observer.Observe({}, false, At("2026-12-15T10:16:00Z"));
  observer.Observe(hold, true, At("2026-12-15T10:00:01Z"));
  const std::string armed =
      "guardian_maintenance_hold_armed reason=upgrade expires_at=2026-12-15T10:15:00Z in=14m59s\n";
  const std::string expired =
      "guardian_maintenance_hold_expired reason=upgrade expires_at=2026-12-15T10:15:00Z ago=30s "
      "note=protection_not_restored_by_expiry\n";
  const std::string text = log.Text();
  // Counts whole lines instead of just finding them, since a repeated line is what the test has to
  // catch.
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(armed), 2u) << text;
  EXPECT_EQ(count(expired), 1u) << text;
}

}  // namespace
}  // namespace trelm::guardian

namespace trelm::guardian {
namespace {

class LegacyIntentTest : public ::testing::Test {
 protected:
  // Starting from a saved "off" means that an "on" found later came from the migration. The save
  // also creates the folder for the intent.
  void SetUp() override { ASSERT_TRUE(store_.SaveDesired("off")); }
  void WriteIntent(const std::string& text, std::chrono::hours age = std::chrono::hours(0)) {
    ASSERT_TRUE(base::WriteFileAtomic(paths_.UpgradeIntent, text));
    // The migration judges age by the modification time, so that is moved back after the write,
    // which would otherwise leave it at the present. Whole seconds are enough, as the ages used, 0
    // and 25 hours, lie far from the 24-hour limit.
    const auto when = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, paths_.UpgradeIntent.c_str(), times, 0), 0);
  }
  base::TempDir dir_;
  Paths paths_ = PathsUnder(dir_.path());
  Store store_{paths_};
};

TEST_F(LegacyIntentTest, AnIntentThatMayWantProtectionBackLeavesAHoldAndDesiredOn) {
  struct Case {
    std::string text;
    std::chrono::hours age;
    LegacyMigration want;
  };
  // The flags are Found, Stale, RestoredDesiredOn and HoldArmed, in that order. Only schema 1 with
  // desired_on false is taken at its word; the same false under schema 2 restores, as does broken
  // text. The last intent asks for protection but is 25 hours old, so it is deleted and changes
  // nothing else.
  const std::vector<Case> cases = {
      {R"({"schema_version":1,"desired_on":true})", std::chrono::hours(0), {true, false, true, true}},
      {R"({"schema_version":2,"desired_on":false})", std::chrono::hours(0), {true, false, true, true}},
      {"not json", std::chrono::hours(0), {true, false, true, true}},
      {R"({"schema_version":1,"desired_on":false,"by":"old"})", std::chrono::hours(0), {true, false, false, false}},
      {R"({"schema_version":1,"desired_on":true})", std::chrono::hours(25), {true, true, false, false}},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.age.count()) + "h");
    // The cases share one store, so the desired state and the hold of the previous case are undone
    // first.
    ASSERT_TRUE(store_.SaveDesired("off"));
    (void)store_.ClearMaintenanceHold();
    WriteIntent(c.text, c.age);
    auto [result, error] = store_.MigrateLegacyUpgradeIntent(now);
    ASSERT_TRUE(error) << error.error().message();
    EXPECT_EQ(result, c.want);
    EXPECT_FALSE(std::filesystem::exists(paths_.UpgradeIntent));
    // The state is read back from disk, so the flags of the result are held against what was
    // really written.
    EXPECT_EQ(store_.LoadDesired().value(), c.want.RestoredDesiredOn ? "on" : "off");
    auto hold = store_.LoadMaintenanceHold(now);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->armed, c.want.HoldArmed);
    if (c.want.HoldArmed) {
      EXPECT_EQ(hold->hold.Reason, "legacy_upgrade");
    }
  }
  // The last case deleted its intent, so this run finds none and succeeds with every flag false.
  auto [none, error] = store_.MigrateLegacyUpgradeIntent(now);
  EXPECT_TRUE(error);
  EXPECT_EQ(none, LegacyMigration{});
}

TEST_F(LegacyIntentTest, AnIntentThatCannotBeDeletedTakesItsHoldBack) {
  WriteIntent(R"({"schema_version":1,"desired_on":true})");
  // Arming, saving and clearing are the store's real steps and only the deletion fails. Its error
  // carries no ENOENT, which the migration would take for a file already gone.
  LegacyMigrationWrites writes{
      .arm = [this](std::string_view reason, base::TimePoint at) { return store_.ArmMaintenanceHold(reason, at); },
      .save = [this](std::string_view desired) { return store_.SaveDesired(desired); },
      .clear = [this] { return store_.ClearMaintenanceHold(); },
      .remove = []() -> base::Status { return base::Fail(base::Error("read-only file system")); }};
  auto [result, error] = store_.MigrateLegacyUpgradeIntentWith(std::chrono::system_clock::now(), writes);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "remove legacy upgrade intent: read-only file system");
  // Arming had succeeded, so HoldArmed is false here only because the failed deletion took the
  // hold back.
  EXPECT_EQ(result, (LegacyMigration{.Found = true, .RestoredDesiredOn = true, .HoldArmed = false}));
  EXPECT_FALSE(std::filesystem::exists(paths_.MaintenanceHold));
  EXPECT_EQ(store_.LoadDesired().value(), "on") << "the desired state is not undone";
}

}  // namespace
}  // namespace trelm::guardian

namespace trelm::guardian {
namespace {

TEST_F(StoreTest, TheJournalAndReceiptAreCheckedOnTheirOwnFields) {
  // No journal is an empty optional inside a successful result.
  EXPECT_FALSE(store_.LoadTransaction().value().has_value());
  struct Case {
    std::string journal;
    std::string want;  // empty: loads
  };
  // The first two load, the second even without an id. The next four each have one flaw: an
  // unknown phase, then a space, a capital and 129 characters in last_error. The last has text
  // after the object and fails in the parser, before any field is checked.
  const std::vector<Case> journals = {
      {R"({"phase":"idle","id":"t1"})", ""},
      {R"({"phase":"barrier_active","last_error":"dns_takeover_failed"})", ""},
      {R"({"phase":"paused"})", "invalid transaction phase \"paused\""},
      {R"({"phase":"idle","last_error":"dns takeover"})", "invalid transaction last error"},
      {R"({"phase":"idle","last_error":"Dns"})", "invalid transaction last error"},
      {R"({"phase":"idle","last_error":")" + std::string(129, 'a') + R"("})", "invalid transaction last error"},
      {R"({"phase":"idle"} x)", "decode transaction: "},
  };
  ASSERT_TRUE(store_.SaveDesired("off"));
  for (const auto& c : journals) {
    SCOPED_TRACE(c.journal);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.Transaction, c.journal));
    auto loaded = store_.LoadTransaction();
    EXPECT_THAT(loaded ? "" : loaded.error().message(), ::testing::StartsWith(c.want));
    // A record that loads must also save, and one refused on load must be refused on save with the
    // same text. The journal that is not JSON gives no record to save, so neither branch takes it.
    if (c.want.empty()) {
      EXPECT_TRUE(store_.SaveTransaction(loaded->value()));
    } else if (c.want.starts_with("invalid")) {
      EXPECT_EQ(store_.SaveTransaction(nlohmann::json::parse(c.journal)).error().message(), c.want);
    }
  }
  const std::string digest(64, 'a');
  // Each refused receipt has one flaw: a digest in capitals, a digest of 63 characters, no
  // completed_at, or an unknown outcome.
  const std::vector<Case> receipts = {
      {R"({"outcome":"committed","transaction_id":"t-1","from_version":"1.2.0","to_version":"1.3.0+b1","asset_digest":")" +
           digest + R"(","completed_at":"2026-12-15T10:00:00Z"})",
       ""},
      {R"({"outcome":"committed","transaction_id":"t-1","from_version":"1.2.0","to_version":"1.3.0","asset_digest":")" +
           std::string(64, 'A') + R"(","completed_at":"2026-12-15T10:00:00Z"})",
       "invalid receipt"},
      {R"({"outcome":"committed","transaction_id":"t-1","from_version":"1.2.0","to_version":"1.3.0","asset_digest":")" +
           std::string(63, 'a') + R"(","completed_at":"2026-12-15T10:00:00Z"})",
       "invalid receipt"},
      {R"({"outcome":"committed","transaction_id":"t-1","from_version":"1.2.0","to_version":"1.3.0","asset_digest":")" +
           digest + R"("})",
       "invalid receipt"},
      {R"({"outcome":"done","transaction_id":"t-1","from_version":"1.2.0","to_version":"1.3.0","asset_digest":")" +
           digest + R"(","completed_at":"2026-12-15T10:00:00Z"})",
       "invalid receipt"},
  };
  for (const auto& c : receipts) {
    SCOPED_TRACE(c.journal);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.Receipt, c.journal));
    auto loaded = store_.LoadReceipt();
    EXPECT_EQ(loaded ? "" : loaded.error().message(), c.want);
    // Saving must agree with loading on which receipts are valid.
    EXPECT_EQ(static_cast<bool>(store_.SaveReceipt(nlohmann::json::parse(c.journal))), c.want.empty());
  }
}

TEST(StoreClearTest, ClearingTheJournalFlushesItsFolderOnlyAfterADeletion) {
  base::TempDir dir;
  const Paths paths = PathsUnder(dir.path());
  std::vector<std::string> synced;
  // The recorder stands in only for the flush of ClearTransaction. SaveTransaction flushes inside
  // WriteJSONAtomically, so it leaves no entry in synced.
  Store store(paths, [&](std::string_view folder) -> base::Status {
    synced.emplace_back(folder);
    return base::Ok();
  });
  ASSERT_TRUE(store.ClearTransaction());
  EXPECT_TRUE(synced.empty());
  ASSERT_TRUE(store.SaveTransaction(nlohmann::json::parse(R"({"phase":"prepared"})")));
  EXPECT_EQ(base::ReadFile(paths.Transaction).value(), R"({"phase":"prepared"})");
  ASSERT_TRUE(store.ClearTransaction());
  // Exactly one entry: the first clear found no journal to delete, and the second flushed the
  // journal's own folder.
  EXPECT_EQ(synced, std::vector<std::string>{dir.Join("var/lib/trelm/update")});
  EXPECT_FALSE(store.LoadTransaction().value().has_value());
}

}  // namespace
}  // namespace trelm::guardian
