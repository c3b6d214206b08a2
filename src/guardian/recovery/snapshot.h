// One network path recovery as the Guardian keeps, serves and logs it: the rule by which each
// snapshot of a recovery is built from the one before and from the Core's answer, the error
// code a failure gets, and the two log lines that carry an outcome and its cause. Every
// builder is a pure function of its inputs and the time it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "coreapi/records.h"
#include "guardianapi/requests.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

using guardianapi::RecoverySnapshot;

// The stage the Guardian shows for one of the Core's: one of its nine public stages, else
// empty (no stage).
std::string publicPathRecoveryStage(std::string_view stage);

// Shown when no recovery ran since the start or the last one was retired.
RecoverySnapshot idlePathRecoverySnapshot();
// A request just accepted under the request counter's new value.
RecoverySnapshot acceptedPathRecoverySnapshot(std::uint64_t sequence,
                                              const guardianapi::RecoveryRequest& request,
                                              base::TimePoint now);
// The start of an attempt.
RecoverySnapshot runningPathRecoverySnapshot(RecoverySnapshot base, base::TimePoint now);
// The Core's progress over the current snapshot; unchanged for a stage that is not public.
RecoverySnapshot progressPathRecoverySnapshot(RecoverySnapshot current,
                                              const coreapi::PathRecoverySnapshot& core,
                                              base::TimePoint now);
// An interrupted recovery waiting to run again: same ID, reason, generation and attempt.
RecoverySnapshot requeuedPathRecoverySnapshot(RecoverySnapshot current, base::TimePoint now);
// A failed attempt waiting for its retry: the next attempt number, the last code kept.
RecoverySnapshot queuedPathRecoveryRetrySnapshot(RecoverySnapshot failed, base::TimePoint now);
// Settled without an attempt because protection is not wanted.
RecoverySnapshot ignoredPathRecoverySnapshot(RecoverySnapshot snapshot, base::TimePoint now);
// An attempt that found protection not wanted: as ignored, with the last code kept.
RecoverySnapshot ignoredPathRecoveryAttemptSnapshot(RecoverySnapshot snapshot,
                                                    base::TimePoint now);
// The outcome of an attempt whose Core call returned without failure.
RecoverySnapshot completedPathRecoverySnapshot(RecoverySnapshot base,
                                               const coreapi::PathRecoverySnapshot& core,
                                               base::TimePoint now);
// The outcome of a failed attempt; a failure is also written as the cause line.
RecoverySnapshot failedPathRecoverySnapshot(RecoverySnapshot base,
                                            const coreapi::PathRecoverySnapshot& core,
                                            const std::optional<base::Error>& failure,
                                            base::TimePoint now);
// The published code of a failed attempt, from its failure and the Core's answer.
std::string guardianPathRecoveryErrorCode(const std::optional<base::Error>& failure,
                                          std::string_view core_code);

// The content of the "network_recovery" line, every key always written.
struct recoveryLogRecord {
  std::string RecoveryID;
  std::string Generation;
  std::string Reason;
  std::string State;
  std::string Stage;
  std::int64_t Attempt = 0;
  std::int64_t DurationMS = 0;
  std::string ErrorCode;

  bool operator==(const recoveryLogRecord&) const = default;
};

recoveryLogRecord recoveryLogRecordFor(const RecoverySnapshot& snapshot);
// "network_recovery " and the record as compact JSON; nothing when it cannot be encoded.
std::optional<std::string> recoveryLogLine(const RecoverySnapshot& snapshot);
void logRecoverySnapshot(const RecoverySnapshot& snapshot);

}  // namespace trelm::guardian
