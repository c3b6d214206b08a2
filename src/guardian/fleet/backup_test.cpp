// Each key derivation takes 128 MiB and a moment, so the cases are few and each does much.
#include "guardian/fleet/backup.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "guardian/fleet/fleet_fixture.h"
#include "support/fleet_oracle.h"

namespace trelm::guardian {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery";

// Each of these characters takes three bytes in UTF-8, so n characters make 3n bytes and tell a
// count of characters from a count of bytes.
std::string CJK(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "密";
  return s;
}
std::string EightCJK() { return CJK(8); }

// Follows one record through a backup, an independent reader, a restore elsewhere and a second
// backup, comparing it at each end.
TEST_F(FleetFixture, ABackupOpensWithItsPassphraseHereAndInTheOracleAndRestoresTheSameRecord) {
  InitWithServers();
  ASSERT_EQ(Run(fleetMemberAdd, {.Action = "member_add", .Name = "Ana"}).status, 200);
  adminState state = State();
  // The record is saved with self set, so the comparisons below cover that field and the added
  // member too.
  state.self = "Ana";
  Save(state);

  auto backup = Run(fleetBackup, {.Action = "backup", .Passphrase = std::string(kPassphrase)});
  ASSERT_EQ(backup.status, 200) << backup.raw;
  const std::string blob = guardianapi::ParseFleetResponse(backup.raw).value().Blob;
  EXPECT_EQ(blob.substr(0, 5), "qzfb1");
  EXPECT_EQ(backup.body["fleet_id"], state.fleet_id);

  testsupport::FleetOracle oracle;
  auto opened = oracle.Run({"open-backup", std::string(kPassphrase), oracle.File("b", blob)});
  ASSERT_TRUE(opened.ok) << opened.out;
  // The oracle's output must equal the encoded record byte for byte, which ties the format to a
  // second implementation and not just to its own opener.
  EXPECT_EQ(opened.out, base::json::Encode(adminStateJSON(state)).value());

  // On a fresh Mac: restore, back up again, and the two records are one.
  base::TempDir other;
  const std::string other_admin = other.Join("fleet/admin.json");
  // Shares the fixture's clock but has its own paths, where no record exists yet, so the restore
  // needs no Force.
  const fleetActionEnv elsewhere{.config_path = other.Join("config.yaml"), .admin_path = other_admin, .clock = &clock_};
  auto lock = [] { return std::unique_lock(fleetAdminMu()); };
  auto restored = Parsed(fleetRestore(elsewhere, {.Action = "restore", .Blob = blob,
                                                   .Passphrase = std::string(kPassphrase)}, lock));
  ASSERT_EQ(restored.status, 200) << restored.raw;
  auto again = Parsed(fleetBackup(elsewhere, {.Action = "backup", .Passphrase = std::string(kPassphrase)}));
  const std::string second = guardianapi::ParseFleetResponse(again.raw).value().Blob;
  // Salt and nonce are drawn afresh for each backup, so the same record and passphrase still give
  // a different blob.
  EXPECT_NE(second, blob);
  EXPECT_EQ(openAdminBackup(second, kPassphrase).value(), state);
  EXPECT_EQ(loadAdminState(other_admin).value().state, state);
}

TEST(AdminBackup, ABlobThatIsNoBackupIsToldFromAWrongPassphrase) {
  const adminState state = newAdminState("Ops");
  const std::string blob = sealAdminBackup(kPassphrase, state).value();
  // The ciphertext is as long as the plaintext, so everything beyond the JSON is the fixed 49
  // bytes.
  ASSERT_EQ(blob.size(), kMinBackupBytes + base::json::Encode(adminStateJSON(state)).value().size());

  // One byte below the minimum, then a wrong header letter, then another format digit; the
  // passphrase is right in all three.
  for (const std::string& not_backup : {blob.substr(0, 48), "qzfx" + blob.substr(4), "qzfb2" + blob.substr(5)}) {
    auto opened = openAdminBackup(not_backup, kPassphrase);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(base::Is(opened.error(), errNotABackup));
  }
  // One byte each of salt, nonce, ciphertext and tag.
  for (std::size_t at : {5u, 21u, 40u, static_cast<unsigned>(blob.size() - 1)}) {
    std::string altered = blob;
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    auto opened = openAdminBackup(altered, kPassphrase);
    ASSERT_FALSE(opened) << at;
    EXPECT_TRUE(base::Is(opened.error(), errWrongPassphrase)) << at << " " << opened.error().message();
  }
}

// The steps build on each other: no fleet, then a fleet, then a changed record, then a broken
// file.
TEST_F(FleetFixture, BackupAndRestoreActionsAnswerTheirCodes) {
  // Characters are counted, not bytes: 7 CJK characters are 21 bytes and still too few.
  for (const std::string& weak_passphrase : {std::string("seven77"), CJK(7)}) {
    auto weak = Run(fleetBackup, {.Action = "backup", .Passphrase = weak_passphrase});
    EXPECT_EQ(weak.status, 400);
    EXPECT_EQ(weak.raw, "{\"code\":\"fleet_weak_passphrase\"}\n");
  }
  // Eight characters pass the length check, so the answer moves on to the missing fleet.
  EXPECT_EQ(Run(fleetBackup, {.Action = "backup", .Passphrase = EightCJK()}).raw,
            "{\"code\":\"fleet_not_initialized\"}\n");

  InitWithServers();
  const adminState original = State();
  auto backup = Run(fleetBackup, {.Action = "backup", .Passphrase = EightCJK()});
  ASSERT_EQ(backup.status, 200);
  const std::string blob = guardianapi::ParseFleetResponse(backup.raw).value().Blob;

  auto lock = [] { return std::unique_lock(fleetAdminMu()); };
  auto restore = [&](guardianapi::FleetRequest request) { return Parsed(fleetRestore(Env(), request, lock)); };
  EXPECT_EQ(restore({.Action = "restore", .Blob = blob, .Passphrase = "not it at all"}).raw,
            "{\"code\":\"fleet_wrong_passphrase\"}\n");
  // Five bytes are below the minimum size, so the passphrase plays no part in this answer.
  EXPECT_EQ(restore({.Action = "restore", .Blob = "short", .Passphrase = EightCJK()}).raw,
            "{\"code\":\"fleet_not_a_backup\"}\n");
  // Blob and passphrase are both good here; the existing record alone stops the restore.
  EXPECT_EQ(restore({.Action = "restore", .Blob = blob, .Passphrase = EightCJK()}).raw,
            "{\"code\":\"fleet_already_initialized\"}\n");

  // The stored record now differs from the backup, so the equality after the forced restore proves
  // that it was overwritten.
  adminState changed = original;
  changed.admin = "Someone else";
  Save(changed);
  {
    base::LogCapture log;
    EXPECT_EQ(restore({.Action = "restore", .Blob = blob, .Passphrase = EightCJK(), .Force = true}).status, 200);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"guardian_fleet_restored fleet_id=" + original.fleet_id +
                                                       " forced=true replaced=true"});
  }
  EXPECT_EQ(State(), original);

  // Cut-off JSON makes the load fail, which is neither an absent record nor an existing one.
  WriteRecordFile("{\"fleet_id\":\"x\"");
  EXPECT_EQ(restore({.Action = "restore", .Blob = blob, .Passphrase = EightCJK()}).raw,
            "{\"code\":\"fleet_failed\"}\n");
  // The refused restore must leave even an unreadable file as it was.
  EXPECT_EQ(base::ReadFile(admin_path_).value(), "{\"fleet_id\":\"x\"");
  base::LogCapture log;
  EXPECT_EQ(restore({.Action = "restore", .Blob = blob, .Passphrase = EightCJK(), .Force = true}).status, 200);
  // The broken file was overwritten, yet replaced is false because no record could be loaded from
  // it.
  EXPECT_EQ(log.Messages().back(),
            "guardian_fleet_restored fleet_id=" + original.fleet_id + " forced=true replaced=false");
  EXPECT_EQ(State(), original);
}

}  // namespace
}  // namespace trelm::guardian
