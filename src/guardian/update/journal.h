// The update journal and receipt as typed records: the journal says how far an update has gone
// before each irreversible step, the receipt how the last closed update ended. Both are written
// with their keys in field order, compact, by the store's atomic writer.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time_text.h"

namespace trelm::guardian {

inline constexpr const char* kPhasePrepared = "prepared";
inline constexpr const char* kPhaseBarrierActive = "barrier_active";
inline constexpr const char* kPhaseActivating = "activating";
inline constexpr const char* kPhaseCommitted = "committed";
inline constexpr const char* kPhaseRollingBack = "rolling_back";
inline constexpr const char* kPhaseRolledBack = "rolled_back";
inline constexpr const char* kPhaseNeedsAttention = "needs_attention";

struct Transaction {
  std::string TransactionID;
  std::string FromVersion;
  std::string ToVersion;
  std::string Phase;
  // True only while the route barrier is being installed.
  bool BarrierInstallIntent = false;
  std::string AssetDigest;
  std::string SnapshotPath;
  base::TimePoint StartedAt = base::ZeroTime();
  base::TimePoint UpdatedAt = base::ZeroTime();
  std::string LastError;

  bool operator==(const Transaction&) const = default;
};

struct Receipt {
  std::string TransactionID;
  std::string FromVersion;
  std::string ToVersion;
  std::string AssetDigest;
  std::string Outcome;
  base::TimePoint CompletedAt = base::ZeroTime();

  bool operator==(const Receipt&) const = default;
};

// "barrier_install_intent" and "last_error" left out when false or empty; times in UTC with
// the fraction's trailing zeros dropped.
base::json::Object ToJson(const Transaction& journal);
base::json::Object ToJson(const Receipt& receipt);

// From what the store loaded: unknown keys are ignored, a field of the wrong type fails.
base::Result<Transaction> TransactionFromJson(const nlohmann::json& record);
base::Result<Receipt> ReceiptFromJson(const nlohmann::json& record);

}  // namespace trelm::guardian
