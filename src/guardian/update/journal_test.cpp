/*
 * Checks the journal and receipt from typed record to bytes on disk and back, and the steps that
 * write them. JournalFileTest uses a real Store in a temporary folder, both for exact output and
 * for hand-written damaged files. The step tests replace the store, the reporter and the prepared
 * update with fakes that log into one shared Steps, so the order of calls across all three can be
 * compared as one list. A named step can be made to fail to see where the closing stops.
 */
#include "guardian/update/journal.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_writer.h"
#include "guardian/contract/errors.h"
#include "guardian/store/atomic_write.h"
#include "guardian/store/store.h"
#include "guardian/update/journal_steps.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

base::TimePoint At(std::string_view text) { return base::ParseRFC3339(text).value().time; }

// Puts every path under the given root, so a test with a temporary root stays away from the
// machine's real state.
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

const std::string kDigest(64, 'a');

// UpdatedAt, BarrierInstallIntent and LastError keep their defaults; tests set them where they
// matter.
Transaction Journal() {
  return {.TransactionID = "tx-1",
          .FromVersion = "0.5.21",
          .ToVersion = "0.5.22",
          .Phase = kPhasePrepared,
          .AssetDigest = kDigest,
          .SnapshotPath = "/var/lib/trelm/update/snapshots/tx-1",
          .StartedAt = At("2026-12-17T10:00:00Z")};
}

TEST(SafeUpdateCodeTest, KeepsOnlyStableCodes) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A kept code starts with a lower-case letter and goes on with lower-case letters, digits, dots,
  // dashes or underscores, 128 characters at most. Other text becomes "update_failed" as a whole
  // rather than being trimmed: "update:failed" fails for its colon alone. Empty text stays empty,
  // which is how an error is cleared.
  const std::vector<Case> cases = {
      {"", ""},
      {"new_core_health_failed", "new_core_health_failed"},
      {"update_prepare_failed: open /x: permission denied", "update_failed"},
      {"Update_failed", "update_failed"},
      {"update failed", "update_failed"},
      {"update:failed", "update_failed"},
      {"9update", "update_failed"},
      {"a.b-c_9", "a.b-c_9"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), "update_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeUpdateCode(c.text), c.want) << c.text;
}

TEST(UpdateErrorTest, TextCodeAndStartFailure) {
  const base::Sentinel cause_sentinel{"disk full"};
  base::Error plain = updateError("update_receipt_failed");
  EXPECT_EQ(plain.message(), "update_receipt_failed");
  base::Error caused = updateError("update_prepare_failed", base::Error(cause_sentinel));
  EXPECT_EQ(caused.message(), "update_prepare_failed: disk full");
  // The cause stays reachable through the wrapping, not just as text in the message.
  EXPECT_TRUE(base::Is(caused, cause_sentinel));
  EXPECT_EQ(updateErrorCode(caused), "update_prepare_failed");
  EXPECT_EQ(updateErrorCode(base::Error("other")), std::nullopt);

  // A wrapped update failure comes back as itself, carrying the start-failure code.
  base::Error marked = withStartFailure(base::Errorf("handover: {}", updateError("new_core_health_failed")),
                                        "tunnel_unreachable");
  // The "handover: " prefix is gone because the inner update failure is returned, not the error
  // that wrapped it.
  EXPECT_EQ(marked.message(), "new_core_health_failed");
  ASSERT_NE(base::As<UpdateError>(marked), nullptr);
  EXPECT_EQ(base::As<UpdateError>(marked)->CoreStartFailure, "tunnel_unreachable");
  // An error with no update failure inside comes back unchanged, and the start-failure code is not
  // attached.
  EXPECT_EQ(withStartFailure(base::Error("plain"), "tunnel_unreachable").message(), "plain");
  EXPECT_EQ(base::As<UpdateError>(withStartFailure(plain, ""))->CoreStartFailure, "");
}

class JournalFileTest : public ::testing::Test {
 protected:
  std::string Written(const std::string& path) { return base::ReadFile(path).value(); }
  // The order of these members matters: paths_ is built from dir_, and store_ from paths_.
  base::TempDir dir_;
  Paths paths_ = PathsUnder(dir_.path());
  Store store_{paths_};
};

TEST_F(JournalFileTest, JournalAndReceiptBytes) {
  Transaction journal = Journal();
  journal.UpdatedAt = At("2026-12-17T10:00:01.120000000Z");
  ASSERT_TRUE(store_.SaveTransaction(ToJson(journal)));
  // Compares the exact bytes: no spaces, keys in field order, and the fraction .120000000
  // shortened to .12. The false intent and the empty last error leave no key behind.
  EXPECT_EQ(Written(paths_.Transaction),
            R"({"transaction_id":"tx-1","from_version":"0.5.21","to_version":"0.5.22","phase":"prepared",)"
            R"("asset_digest":")" + kDigest +
                R"(","snapshot_path":"/var/lib/trelm/update/snapshots/tx-1","started_at":"2026-12-17T10:00:00Z",)"
                R"("updated_at":"2026-12-17T10:00:01.12Z"})");

  // With both optional fields set, the intent must appear between phase and digest, and the last
  // error at the very end.
  journal.BarrierInstallIntent = true;
  journal.LastError = "update_recovered";
  ASSERT_TRUE(store_.SaveTransaction(ToJson(journal)));
  const std::string intent = Written(paths_.Transaction);
  EXPECT_NE(intent.find(R"("phase":"prepared","barrier_install_intent":true,"asset_digest")"), std::string::npos);
  EXPECT_TRUE(intent.ends_with(R"("updated_at":"2026-12-17T10:00:01.12Z","last_error":"update_recovered"})"));

  // The fraction .000000001 has no trailing zeros, so all nine digits must survive the writing and
  // the reading back.
  const Receipt receipt{.TransactionID = "tx-1",
                        .FromVersion = "0.5.21",
                        .ToVersion = "0.5.22",
                        .AssetDigest = kDigest,
                        .Outcome = "committed",
                        .CompletedAt = At("2026-12-17T10:00:02.000000001Z")};
  ASSERT_TRUE(store_.SaveReceipt(ToJson(receipt)));
  EXPECT_EQ(Written(paths_.Receipt), R"({"transaction_id":"tx-1","from_version":"0.5.21","to_version":"0.5.22",)"
                                     R"("asset_digest":")" +
                                         kDigest + R"(","outcome":"committed","completed_at":"2026-12-17T10:00:02.000000001Z"})");
  // The first value() unwraps the load's result, the second the optional that is empty when no
  // file was stored.
  EXPECT_EQ(ReceiptFromJson(store_.LoadReceipt().value().value()).value(), receipt);
  EXPECT_EQ(TransactionFromJson(store_.LoadTransaction().value().value()).value(), journal);
}

// Each damage refused with the store's own text (a decoder's cause after "decode
// transaction: "), and a journal that loads read back field by field.
TEST_F(JournalFileTest, LoadingHandWrittenJournals) {
  // Leaves out the phase, which each case adds for itself, and also the snapshot path and update
  // time, so the good cases show that a journal without those still loads.
  const std::string common = R"("transaction_id":"tx-1","from_version":"0.5.21","to_version":"0.5.22",)"
                             R"("asset_digest":")" + kDigest + R"(","started_at":"2026-12-17T10:00:00Z")";
  struct Case {
    std::string name;
    std::string text;
    std::string phase;  // empty: the load fails with `want`
    std::string want;   // the failure's text, or its beginning when it ends in ": "
  };
  // White space after the object is accepted, but a second value or a stray letter is not. The
  // oversized case is valid JSON padded with kMaxStateFileBytes spaces, so its size alone makes it
  // fail, and it fails as a read error, before any decoding.
  const std::vector<Case> cases = {
      {"unknown key", "{" + common + R"(,"phase":"activating","note":{"x":1}})", "activating", ""},
      {"idle", "{" + common + R"(,"phase":"idle"})", "idle", ""},
      {"trailing white space", "{" + common + R"(,"phase":"prepared"})" + "\n\t ", "prepared", ""},
      {"second value", "{" + common + R"(,"phase":"prepared"} {})", "", "decode transaction: "},
      {"trailing text", "{" + common + R"(,"phase":"prepared"}x)", "", "decode transaction: "},
      {"truncated", "{" + common, "", "decode transaction: "},
      {"not JSON", "journal", "", "decode transaction: "},
      {"empty", "", "", "decode transaction: "},
      {"not an object", "[]", "", "decode transaction: json: cannot unmarshal array into Go value of type object"},
      {"phase outside the vocabulary", "{" + common + R"(,"phase":"paused"})", "", R"(invalid transaction phase "paused")"},
      {"no phase", "{" + common + "}", "", R"(invalid transaction phase "")"},
      {"capital in last error", "{" + common + R"(,"phase":"prepared","last_error":"Update_failed"})", "",
       "invalid transaction last error"},
      {"cause in last error", "{" + common + R"(,"phase":"prepared","last_error":"update_failed: disk full"})", "",
       "invalid transaction last error"},
      {"over the size bound", "{" + common + R"(,"phase":"prepared"})" + std::string(kMaxStateFileBytes, ' '), "",
       "read transaction: "},
  };
  // The cases write the file directly rather than through the store, so its folder has to exist
  // first.
  ASSERT_TRUE(EnsurePrivateDirectory(ParentDirectory(paths_.Transaction)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.Transaction, c.text));
    auto loaded = store_.LoadTransaction();
    if (c.phase.empty()) {
      ASSERT_FALSE(loaded);
      // Such a text is only the fixed beginning; the size check then demands that something
      // follows it, without tying the test to the decoder's wording.
      if (c.want.ends_with(": ")) {
        EXPECT_TRUE(loaded.error().message().starts_with(c.want)) << loaded.error().message();
        EXPECT_GT(loaded.error().message().size(), c.want.size()) << "the cause is kept";
      } else {
        EXPECT_EQ(loaded.error().message(), c.want);
      }
      EXPECT_EQ(base::ReadFile(paths_.Transaction).value(), c.text) << "a refused journal stays as it is";
      continue;
    }
    // A load can succeed and still hold nothing when there is no file, so both layers are checked
    // before the double dereference below.
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "none" : loaded.error().message());
    auto journal = TransactionFromJson(**loaded);
    ASSERT_TRUE(journal) << journal.error().message();
    EXPECT_EQ(journal->Phase, c.phase);
    EXPECT_EQ(journal->TransactionID, "tx-1");
    EXPECT_EQ(journal->AssetDigest, kDigest);
    EXPECT_EQ(journal->StartedAt, At("2026-12-17T10:00:00Z"));
  }

  // A folder where the journal belongs cannot be read.
  std::filesystem::remove(paths_.Transaction);
  ASSERT_TRUE(EnsurePrivateDirectory(paths_.Transaction));
  auto unreadable = store_.LoadTransaction();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("read transaction: ")) << unreadable.error().message();
}

// A field of the wrong type loads in the store (which checks only the phase and the last
// error) but not as the typed journal.
TEST(TransactionFromJsonTest, AFieldOfTheWrongTypeIsRefused) {
  // Each text has a valid phase, so the typed reading is what refuses it. "yesterday" is a string,
  // as a time should be, but does not parse as one.
  for (const std::string text : {R"({"phase":"prepared","started_at":5})", R"({"phase":"prepared","transaction_id":1})",
                                 R"({"phase":"prepared","barrier_install_intent":"yes"})",
                                 R"({"phase":"prepared","updated_at":"yesterday"})"}) {
    EXPECT_FALSE(TransactionFromJson(nlohmann::json::parse(text))) << text;
  }
}

// A damaged receipt never counts as closing its journal: each is refused with its text.
TEST_F(JournalFileTest, DamagedReceiptsAreRefused) {
  const std::string valid = R"({"transaction_id":"tx-1","from_version":"0.5.21","to_version":"0.5.22","asset_digest":")" +
                            kDigest + R"(","outcome":"committed","completed_at":"2026-12-17T10:00:00Z"})";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // as for the journal
  };
  // Each case edits a fresh copy of valid; 9 is the length of "committed" and 20 that of the
  // timestamp. "needs_attention" has an empty want because it loads: the store accepts more
  // outcomes than the two that finishUpdate is given here.
  const std::vector<Case> cases = {
      {"truncated", valid.substr(0, valid.size() / 2), "decode receipt: "},
      {"second value", valid + "{}", "decode receipt: "},
      {"not JSON", "receipt", "decode receipt: "},
      {"outcome needs_attention", std::string(valid).replace(valid.find("committed"), 9, "needs_attention"), ""},
      {"outcome of no update", std::string(valid).replace(valid.find("committed"), 9, "done"), "invalid receipt"},
      {"zero completion time",
       std::string(valid).replace(valid.find("2026-12-17T10:00:00Z"), 20, "0001-01-01T00:00:00Z"), "invalid receipt"},
  };
  ASSERT_TRUE(EnsurePrivateDirectory(ParentDirectory(paths_.Receipt)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.Receipt, c.text));
    auto loaded = store_.LoadReceipt();
    // An empty want means the load succeeds, one ending in ": " is matched as a beginning, and any
    // other must match in full.
    if (c.want.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().message();
    } else if (c.want.ends_with(": ")) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().message().starts_with(c.want)) << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.want);
    }
  }
}

// One ordered record of every call the closing makes, to show their order.
struct Steps {
  std::vector<std::string> seen;
  // No step has an empty name, so the default makes every step succeed.
  std::string fail_at;
  base::Status Step(std::string name) {
    // Recorded before the failure check, so the failing step is itself the last entry in seen.
    seen.push_back(name);
    if (name == fail_at) return base::Fail(base::Error(name + " failed"));
    return base::Ok();
  }
};

// Keeps each record before asking Steps for the result, so a test can inspect what was handed over
// even when the save fails. The Steps object must outlive the store, which holds a reference; the
// two fakes below work the same way.
class StepStore final : public UpdateStore {
 public:
  explicit StepStore(Steps& steps) : steps_(steps) {}
  base::Status ClearTransaction() override { return steps_.Step("clear journal"); }
  // Both loads report that nothing is stored; the functions under test only write.
  base::Result<std::optional<nlohmann::json>> LoadReceipt() override { return std::nullopt; }
  base::Result<std::optional<nlohmann::json>> LoadTransaction() override { return std::nullopt; }
  base::Status SaveReceipt(const base::json::Object& record) override {
    receipts.push_back(record);
    return steps_.Step("receipt");
  }
  base::Status SaveTransaction(const base::json::Object& record) override {
    journals.push_back(record);
    return steps_.Step("journal");
  }
  std::vector<base::json::Object> receipts;
  std::vector<base::json::Object> journals;

 private:
  Steps& steps_;
};

class StepReporter final : public IncidentReporter {
 public:
  explicit StepReporter(Steps& steps) : steps_(steps) {}
  void Transition(std::string_view, std::string_view) override {}
  // Flattens the incident into one line, in the order signature, code, stage, error code, so that
  // it can stand in the list beside the other steps.
  void Record(std::string_view signature, const IncidentFailure& failure) override {
    (void)steps_.Step(fmt::format("incident {} {} {} {}", signature, failure.Code, failure.Stage, failure.ErrorCode));
  }

 private:
  Steps& steps_;
};

// finishUpdate needs only Commit from this interface. Activate, BindBarrierContext and Restore log
// themselves too, so a stray call to one of them would show up in seen and break the comparison.
class StepPrepared final : public PreparedUpdate {
 public:
  explicit StepPrepared(Steps& steps) : steps_(steps) {}
  base::Status Activate() override { return steps_.Step("activate"); }
  base::Status BindBarrierContext(const BarrierContext&) override { return steps_.Step("bind"); }
  base::Status Commit() override { return steps_.Step("commit"); }
  std::string CoreExecutable() const override { return ""; }
  std::string PreviousCoreExecutable() const override { return ""; }
  int RequiredGuardianProtocol() const override { return 1; }
  base::Status Restore() override { return steps_.Step("restore"); }
  std::string SnapshotPath() const override { return ""; }

 private:
  Steps& steps_;
};

// Encoding keeps the key order, so comparing these texts checks the order as well as the values.
std::string Encoded(const base::json::Object& record) { return base::json::Encode(record).value(); }

TEST(FinishUpdateTest, ClosesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    std::string outcome;
    std::string fail_at;
    std::vector<std::string> want_steps;
    std::string want_code;
  };
  // The third word is the stage: the loop sets the journal's phase to the outcome, so it repeats
  // the code. The last word is the journal's last error.
  const std::string incident = "incident update:rolled_back rolled_back rolled_back update_recovered";
  // The incident comes first and only for a rollback, even when the receipt then fails. After a
  // failure no later step may appear: with "commit" failing, "clear journal" is missing from the
  // list.
  const std::vector<Case> cases = {
      {"committed", "", {"receipt", "commit", "clear journal"}, ""},
      {"rolled_back", "", {incident, "receipt", "commit", "clear journal"}, ""},
      {"rolled_back", "receipt", {incident, "receipt"}, "update_receipt_failed"},
      {"committed", "commit", {"receipt", "commit"}, "update_cleanup_failed"},
      {"committed", "clear journal", {"receipt", "commit", "clear journal"}, "update_journal_cleanup_failed"},
  };
  for (const auto& c : cases) {
    Steps steps{.fail_at = c.fail_at};
    // All three fakes share this case's Steps, which is what gives one order across separate
    // objects. New ones for each case keep the counts below from adding up.
    StepStore store(steps);
    StepReporter reporter(steps);
    StepPrepared prepared(steps);
    base::ManualClock clock(At("2026-12-17T10:05:00.5Z"));
    Transaction journal = Journal();
    journal.Phase = c.outcome;
    journal.LastError = "update_recovered";
    base::Status closed = finishUpdate({store, clock, reporter}, journal, prepared, c.outcome);
    EXPECT_EQ(steps.seen, c.want_steps) << c.outcome << " " << c.fail_at;
    if (c.want_code.empty()) {
      EXPECT_TRUE(closed) << c.outcome;
    } else {
      ASSERT_FALSE(closed) << c.fail_at;
      // No cause: the code is the whole text.
      EXPECT_EQ(closed.error().message(), c.want_code);
      EXPECT_EQ(updateErrorCode(closed.error()), c.want_code);
    }
    // Holds for the failed receipt too, since the fake store keeps the record before it reports
    // the failure.
    ASSERT_EQ(store.receipts.size(), 1u);
    EXPECT_EQ(Encoded(store.receipts[0]),
              R"({"transaction_id":"tx-1","from_version":"0.5.21","to_version":"0.5.22","asset_digest":")" + kDigest +
                  R"(","outcome":")" + c.outcome + R"(","completed_at":"2026-12-17T10:05:00.5Z"})");
  }
}

TEST(SaveUpdatePhaseTest, RecordKeepsTheNewValuesWhetherOrNotTheSaveWorks) {
  // The first pass saves successfully; in the second, each "journal" step fails.
  for (const std::string fail_at : {"", "journal"}) {
    Steps steps{.fail_at = fail_at};
    StepStore store(steps);
    StepReporter reporter(steps);
    base::ManualClock clock(At("2026-12-17T10:06:00Z"));
    Transaction journal = Journal();
    // An older error that the call must replace, not keep or append to.
    journal.LastError = "barrier_install_failed";
    base::Status saved =
        saveUpdatePhase({store, clock, reporter}, journal, kPhaseRollingBack, "old_core_stop_failed: exit status 1");
    EXPECT_EQ(static_cast<bool>(saved), fail_at.empty());
    EXPECT_EQ(journal.Phase, kPhaseRollingBack);
    EXPECT_EQ(journal.UpdatedAt, At("2026-12-17T10:06:00Z"));
    // The text passed in has a colon and spaces, so it is not a plain code and is stored as the
    // general one.
    EXPECT_EQ(journal.LastError, "update_failed");
    ASSERT_EQ(store.journals.size(), 1u);
    // What was handed to the store is the caller's record after the change, not before it.
    EXPECT_EQ(Encoded(store.journals[0]), Encoded(ToJson(journal)));

    // The call runs in both passes, as it stands left of the ||. In the failing pass its error is
    // expected, and the checks below still apply.
    ASSERT_TRUE(saveUpdatePhase({store, clock, reporter}, journal, kPhaseRolledBack, "") || !fail_at.empty());
    EXPECT_EQ(journal.LastError, "");
    // Clearing the error removes its key from the saved record instead of writing an empty string.
    EXPECT_EQ(Encoded(store.journals[1]).find("last_error"), std::string::npos);
  }
}

}  // namespace
}  // namespace trelm::guardian
