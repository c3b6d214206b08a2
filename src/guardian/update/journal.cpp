/*
 * Turns the journal and the receipt into ordered JSON objects and back into typed records. Each
 * ToJson has a matching FromJson that reads the same keys, so a key renamed on one side must be
 * renamed on the other. Reading checks types and time syntax only: a phase or outcome is taken as
 * whatever string is there.
 */
#include "guardian/update/journal.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace trelm::guardian {
namespace {

// The wall time alone: a TimePoint carries no monotonic reading to drop.
std::string TimeText(base::TimePoint t) { return base::FormatRFC3339NanoUTC(t); }

}  // namespace

// The order of the Add calls is the order of the keys in the file. The two AddOmitEmpty fields
// keep their places when present: the intent follows the phase, and the last error ends the
// record.
base::json::Object ToJson(const Transaction& journal) {
  base::json::Object out;
  out.Add("transaction_id", journal.TransactionID)
      .Add("from_version", journal.FromVersion)
      .Add("to_version", journal.ToVersion)
      .Add("phase", journal.Phase)
      .AddOmitEmpty("barrier_install_intent", journal.BarrierInstallIntent)
      .Add("asset_digest", journal.AssetDigest)
      .Add("snapshot_path", journal.SnapshotPath)
      .Add("started_at", TimeText(journal.StartedAt))
      .Add("updated_at", TimeText(journal.UpdatedAt))
      .AddOmitEmpty("last_error", journal.LastError);
  return out;
}

base::json::Object ToJson(const Receipt& receipt) {
  base::json::Object out;
  out.Add("transaction_id", receipt.TransactionID)
      .Add("from_version", receipt.FromVersion)
      .Add("to_version", receipt.ToVersion)
      .Add("asset_digest", receipt.AssetDigest)
      .Add("outcome", receipt.Outcome)
      .Add("completed_at", TimeText(receipt.CompletedAt));
  return out;
}

// Each field is read into t by its key, so the order in the input does not matter. A missing key
// is no failure, which the two omitted fields rely on. The braced list runs every read, left to
// right, before FirstFailure gets the results.
base::Result<Transaction> TransactionFromJson(const nlohmann::json& record) {
  auto fields = base::json::Fields::Of(record, "Transaction");
  if (!fields) return base::Fail(fields.error());
  Transaction t;
  return base::json::Finished(
      base::json::FirstFailure({fields->Read("transaction_id", t.TransactionID),
                                fields->Read("from_version", t.FromVersion), fields->Read("to_version", t.ToVersion),
                                fields->Read("phase", t.Phase),
                                fields->Read("barrier_install_intent", t.BarrierInstallIntent),
                                fields->Read("asset_digest", t.AssetDigest),
                                fields->Read("snapshot_path", t.SnapshotPath),
                                fields->ReadTime("started_at", t.StartedAt),
                                fields->ReadTime("updated_at", t.UpdatedAt),
                                fields->Read("last_error", t.LastError)}),
      std::move(t));
}

// Works as TransactionFromJson does, with one time field that must parse.
base::Result<Receipt> ReceiptFromJson(const nlohmann::json& record) {
  auto fields = base::json::Fields::Of(record, "Receipt");
  if (!fields) return base::Fail(fields.error());
  Receipt r;
  return base::json::Finished(
      base::json::FirstFailure({fields->Read("transaction_id", r.TransactionID),
                                fields->Read("from_version", r.FromVersion), fields->Read("to_version", r.ToVersion),
                                fields->Read("asset_digest", r.AssetDigest), fields->Read("outcome", r.Outcome),
                                fields->ReadTime("completed_at", r.CompletedAt)}),
      std::move(r));
}

}  // namespace trelm::guardian
