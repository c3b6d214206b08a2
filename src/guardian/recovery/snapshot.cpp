/*
 * Turns one recovery snapshot into the next as a recovery is run, interrupted, retried, ignored or
 * ended. Once accepted, a snapshot is handed by value from builder to builder and each overwrites
 * only some fields, so ID, reason, generation and start time pass through unchanged. Stages and
 * codes reported by the Core are filtered first, with a fixed fallback where an outcome needs a
 * value. The log functions turn a snapshot into a record, then a JSON line, then a log entry.
 */
#include "guardian/recovery/snapshot.h"

#include <algorithm>
#include <array>

#include "base/context.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "coreapi/client.h"

namespace trelm::guardian {
namespace {

constexpr std::array<std::string_view, 9> kPublicStages = {
    "observe", "validate_capture", "rebind_underlay", "transport_health", "verify",
    "commit",  "blocked",          "succeeded",       "failed",
};

// Snapshot times are wall-clock times in UTC.
base::ZonedTime UTC(base::TimePoint now) { return base::ZonedTime{now, 0}; }

std::string StableOrEmpty(std::string_view code) {
  return guardianapi::StablePathRecoveryCode(code) ? std::string(code) : std::string();
}

// Serves error codes as well as stages: whichever text is empty after filtering gets the fallback.
std::string StageOr(std::string stage, std::string_view fallback) {
  return stage.empty() ? std::string(fallback) : stage;
}

bool Cancellation(const base::Error& failure) {
  return base::Is(failure, base::ErrCanceled) || base::Is(failure, base::ErrDeadlineExceeded);
}

// The chain's first Core recovery code that the Guardian publishes.
std::optional<std::string> WrappedCode(const base::Error& failure) {
  if (const auto* found = base::As<coreapi::PathRecoveryError>(failure)) {
    // A code outside the stable set gives no result, which lets the caller fall back to the code
    // in the Core's answer.
    if (guardianapi::StablePathRecoveryCode(found->Code)) return found->Code;
  }
  return std::nullopt;
}

// Joined errors put their messages on separate lines; turning each newline into a semicolon and a
// blank keeps one cause in one log entry.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string publicPathRecoveryStage(std::string_view stage) {
  const bool known = std::find(kPublicStages.begin(), kPublicStages.end(), stage) != kPublicStages.end();
  return known ? std::string(stage) : std::string();
}

RecoverySnapshot idlePathRecoverySnapshot() { return RecoverySnapshot{}; }

RecoverySnapshot acceptedPathRecoverySnapshot(std::uint64_t sequence,
                                              const guardianapi::RecoveryRequest& request,
                                              base::TimePoint now) {
  return RecoverySnapshot{
      .RecoveryID = fmt::format("recovery-{}", sequence),
      .State = "accepted",
      .Stage = "queued",
      .Reason = request.Reason,
      .Generation = request.Generation,
      .Attempt = 1,
      .StartedAt = UTC(now),
      .UpdatedAt = UTC(now),
  };
}

// The attempt number is left alone because a retry was already counted when it was queued. A code
// kept from the last failure stays visible during the new attempt.
RecoverySnapshot runningPathRecoverySnapshot(RecoverySnapshot base, base::TimePoint now) {
  base.State = "running";
  base.Stage = "core_recovery";
  base.UpdatedAt = UTC(now);
  return base;
}

RecoverySnapshot progressPathRecoverySnapshot(RecoverySnapshot current,
                                              const coreapi::PathRecoverySnapshot& core,
                                              base::TimePoint now) {
  std::string stage = publicPathRecoveryStage(core.Stage);
  // A stage that is not public drops the whole report, its attempt number and time included.
  if (stage.empty()) return current;
  current.State = "running";
  current.Stage = std::move(stage);
  // The number does not go down: with 4 shown, a Core report of 2 leaves 4 and one of 6 gives 6.
  current.Attempt = std::max(current.Attempt, core.Attempt);
  current.UpdatedAt = UTC(now);
  return current;
}

// An interruption does not use up an attempt, so the number stays and the code is cleared, unlike
// for a retry after a failure.
RecoverySnapshot requeuedPathRecoverySnapshot(RecoverySnapshot current, base::TimePoint now) {
  current.State = "accepted";
  current.Stage = "queued";
  current.LastErrorCode.clear();
  current.Detail.clear();
  current.UpdatedAt = UTC(now);
  return current;
}

RecoverySnapshot queuedPathRecoveryRetrySnapshot(RecoverySnapshot failed, base::TimePoint now) {
  failed.State = "accepted";
  failed.Stage = "queued";
  failed.Attempt += 1;
  failed.Detail.clear();
  failed.UpdatedAt = UTC(now);
  return failed;
}

RecoverySnapshot ignoredPathRecoverySnapshot(RecoverySnapshot snapshot, base::TimePoint now) {
  snapshot.LastErrorCode.clear();
  snapshot.Detail.clear();
  return ignoredPathRecoveryAttemptSnapshot(std::move(snapshot), now);
}

RecoverySnapshot ignoredPathRecoveryAttemptSnapshot(RecoverySnapshot snapshot,
                                                    base::TimePoint now) {
  snapshot.State = "ignored";
  snapshot.Stage = "off";
  snapshot.UpdatedAt = UTC(now);
  return snapshot;
}

RecoverySnapshot completedPathRecoverySnapshot(RecoverySnapshot base,
                                               const coreapi::PathRecoverySnapshot& core,
                                               base::TimePoint now) {
  base.Attempt = std::max(base.Attempt, core.Attempt);
  base.Stage = publicPathRecoveryStage(core.Stage);
  if (core.State == "succeeded") {
    base.State = "succeeded";
    base.Stage = StageOr(std::move(base.Stage), "succeeded");
    base.LastErrorCode.clear();
  } else {
    // Any Core state other than succeeded ends here, blocked and needs_attention among them, and
    // the fallbacks make sure that the failure has both a stage and a code.
    base.State = "failed";
    base.Stage = StageOr(std::move(base.Stage), "failed");
    base.LastErrorCode = StageOr(StableOrEmpty(core.LastErrorCode), "recovery_failed");
  }
  base.Detail.clear();
  base.UpdatedAt = UTC(now);
  return base;
}

RecoverySnapshot failedPathRecoverySnapshot(RecoverySnapshot base,
                                            const coreapi::PathRecoverySnapshot& core,
                                            const std::optional<base::Error>& failure,
                                            base::TimePoint now) {
  base.Attempt = std::max(base.Attempt, core.Attempt);
  base.State = "failed";
  base.Stage = StageOr(publicPathRecoveryStage(core.Stage), "failed");
  base.LastErrorCode = guardianPathRecoveryErrorCode(failure, core.LastErrorCode);
  base.Detail.clear();
  base.UpdatedAt = UTC(now);
  if (failure) {
    // Logged last, because the line names the stage and code just worked out. The full message
    // goes only to the log; the snapshot's Detail is emptied above.
    base::Log("network_recovery_cause recovery_id={} stage={} error_code={} err={}", base.RecoveryID,
              base.Stage, base.LastErrorCode, OneLine(failure->message()));
  }
  return base;
}

std::string guardianPathRecoveryErrorCode(const std::optional<base::Error>& failure,
                                          std::string_view core_code) {
  // Cancellation is tested first, since a canceled call can also bring a code from the Core, and
  // that code would pass the interruption off as a network failure.
  if (failure && Cancellation(*failure)) return "recovery_canceled";
  if (failure) {
    if (auto wrapped = WrappedCode(*failure)) return *wrapped;
  }
  return StageOr(StableOrEmpty(core_code), "recovery_failed");
}

recoveryLogRecord recoveryLogRecordFor(const RecoverySnapshot& snapshot) {
  recoveryLogRecord record{
      .RecoveryID = snapshot.RecoveryID,
      .Generation = snapshot.Generation,
      .Reason = snapshot.Reason,
      .State = snapshot.State,
      .Stage = snapshot.Stage,
      .Attempt = snapshot.Attempt,
      .ErrorCode = StableOrEmpty(snapshot.LastErrorCode),
  };
  // The filter empties an unknown code such as not_a_code; a failed record then still gets a code,
  // while other states keep the empty one.
  if (snapshot.State == "failed" && record.ErrorCode.empty()) record.ErrorCode = "recovery_failed";
  const auto elapsed = snapshot.UpdatedAt.time - snapshot.StartedAt.time;
  // Wall-clock time can be set back between the two readings, so a negative span becomes 0. Parts
  // of a millisecond are cut off: 1234567us gives 1234.
  record.DurationMS =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return record;
}

std::optional<std::string> recoveryLogLine(const RecoverySnapshot& snapshot) {
  const recoveryLogRecord record = recoveryLogRecordFor(snapshot);
  base::json::Object out;
  out.Add("recovery_id", record.RecoveryID)
      .Add("generation", record.Generation)
      .Add("reason", record.Reason)
      .Add("state", record.State)
      .Add("stage", record.Stage)
      .Add("attempt", record.Attempt)
      .Add("duration_ms", record.DurationMS)
      .Add("error_code", record.ErrorCode);
  auto encoded = base::json::Encode(out);
  if (!encoded) return std::nullopt;
  return "network_recovery " + *encoded;
}

void logRecoverySnapshot(const RecoverySnapshot& snapshot) {
  if (auto line = recoveryLogLine(snapshot)) base::LogLine(*line);
}

}  // namespace trelm::guardian
