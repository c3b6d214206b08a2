/*
 * Checks the snapshot builders, the choice of a failure code and the two log lines with fixed
 * times and no scheduler. Small helpers make an accepted snapshot, a Core answer and an error
 * carrying a Core code; the tests feed these through the builders and compare the fields that must
 * change as well as those that must survive. Log output is caught by a capture object that has to
 * exist before the call under test.
 */
#include "guardian/recovery/snapshot.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "coreapi/client.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kStart = base::TimePoint{} + std::chrono::hours(24 * 365 * 56);
// The odd microseconds matter in the log line test: 1234567us must be written as 1234ms, cut off
// and not rounded.
const base::TimePoint kLater = kStart + 1234567us;

RecoverySnapshot Accepted(std::string reason = "underlay_changed", std::string generation = "gen-7") {
  return acceptedPathRecoverySnapshot(1, {.Reason = std::move(reason), .Generation = std::move(generation)},
                                      kStart);
}

coreapi::PathRecoverySnapshot Core(std::string state, std::string stage, std::string code = "",
                                   std::int64_t attempt = 1) {
  return {.State = std::move(state), .Stage = std::move(stage), .Attempt = attempt,
          .LastErrorCode = std::move(code)};
}

// The code stands in the message and in the attached detail; the detail is what lets the error be
// found as a coreapi::PathRecoveryError, also after wrapping.
base::Error Coded(const std::string& code) {
  base::Error err(code + ": detail");
  err.WithDetail(coreapi::PathRecoveryError{.Code = code, .Detail = "detail"});
  return err;
}

TEST(PathRecoverySnapshot, AcceptedSnapshotsAreNumberedFromOneWithBothTimesTheSame) {
  const RecoverySnapshot first = Accepted();
  EXPECT_EQ(first.RecoveryID, "recovery-1");
  EXPECT_EQ(first.State, "accepted");
  EXPECT_EQ(first.Stage, "queued");
  EXPECT_EQ(first.Attempt, 1);
  EXPECT_EQ(first.StartedAt, first.UpdatedAt);
  EXPECT_EQ(first.StartedAt.offset_seconds, 0) << "wall-clock time in UTC";
  EXPECT_EQ(acceptedPathRecoverySnapshot(2, {.Reason = "manual"}, kStart).RecoveryID, "recovery-2");
  EXPECT_EQ(idlePathRecoverySnapshot().State, "idle");
  EXPECT_EQ(idlePathRecoverySnapshot().Stage, "idle");
}

TEST(PathRecoverySnapshot, PublicStagesAreExactlyTheNine) {
  for (const char* stage : {"observe", "validate_capture", "rebind_underlay", "transport_health", "verify",
                            "commit", "blocked", "succeeded", "failed"}) {
    EXPECT_EQ(publicPathRecoveryStage(stage), stage);
  }
  // Near misses: core_recovery and queued are the Guardian's own stages and are not accepted from
  // the Core, and a capital letter or trailing blank is enough to fail the exact match.
  for (const char* stage : {"", "core_recovery", "queued", "Verify", "verify ", "rebinding"}) {
    EXPECT_EQ(publicPathRecoveryStage(stage), "") << stage;
  }
}

TEST(PathRecoverySnapshot, CompletedSnapshotTakesTheCoresPublicStageAndStableCode) {
  struct Case {
    coreapi::PathRecoverySnapshot core;
    const char* state;
    const char* stage;
    const char* code;
  };
  // The first row drops the stage rebinding, which is not public, and falls back to succeeded. The
  // third shows that a success clears the Core's code. In the fourth the unknown code made_up
  // turns into recovery_failed, while the public stage blocked is kept.
  const Case cases[] = {
      {Core("succeeded", "rebinding"), "succeeded", "succeeded", ""},
      {Core("succeeded", "transport_health"), "succeeded", "transport_health", ""},
      {Core("succeeded", "", "network_unavailable"), "succeeded", "succeeded", ""},
      {Core("blocked", "blocked", "made_up"), "failed", "blocked", "recovery_failed"},
      {Core("blocked", "", "transport_unavailable"), "failed", "failed", "transport_unavailable"},
      {Core("needs_attention", "commit", "underlay_rebind_failed"), "failed", "commit", "underlay_rebind_failed"},
  };
  for (const Case& c : cases) {
    RecoverySnapshot base = Accepted();
    base.Detail = "was set";
    const RecoverySnapshot done = completedPathRecoverySnapshot(base, c.core, kLater);
    EXPECT_EQ(done.State, c.state) << c.core.State << "/" << c.core.Stage;
    EXPECT_EQ(done.Stage, c.stage) << c.core.State << "/" << c.core.Stage;
    EXPECT_EQ(done.LastErrorCode, c.code) << c.core.State << "/" << c.core.Stage;
    EXPECT_EQ(done.Detail, "");
    EXPECT_EQ(done.UpdatedAt.time, kLater);
    EXPECT_EQ(done.StartedAt.time, kStart);
  }
}

TEST(PathRecoverySnapshot, FailureCodesGoCancellationFirstThenTheWrappedCodeThenTheCores) {
  // Both cancellations are buried inside another error, so the test would also fail if only the
  // outermost error were compared.
  base::Error canceled = base::Errorf("guardian is busy with another operation: {}", base::Error(base::ErrCanceled));
  base::Error deadline = base::Wrap(base::Error(base::ErrDeadlineExceeded), "recover path");
  struct Case {
    const char* name;
    std::optional<base::Error> failure;
    const char* core_code;
    const char* want;
  };
  // The first and third rows also carry a valid Core code that must lose. In the fourth the
  // wrapped code strange is unknown, so the Core's network_unavailable is used after all.
  const Case cases[] = {
      {"canceled beside the Core's code", canceled, "underlay_unavailable", "recovery_canceled"},
      {"deadline", deadline, "", "recovery_canceled"},
      {"wrapped code", base::Wrap(Coded("capture_missing"), "recover"), "network_unavailable", "capture_missing"},
      {"wrapped code outside the twelve", Coded("strange"), "network_unavailable", "network_unavailable"},
      {"Core's code", base::Error("broken pipe"), "verification_failed", "verification_failed"},
      {"nothing known", base::Error("broken pipe"), "odd", "recovery_failed"},
      {"no failure", std::nullopt, "", "recovery_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(guardianPathRecoveryErrorCode(c.failure, c.core_code), c.want) << c.name;
}

TEST(PathRecoverySnapshot, FailedSnapshotKeepsTheLargerAttemptAndWritesTheCauseOnOneLine) {
  base::LogCapture logs;
  RecoverySnapshot base = Accepted();
  base.Attempt = 3;
  // The base has attempt 3 and the Core reports 1, so 3 stays. Join separates its errors with a
  // newline and the second message holds another, which gives the two semicolons after detail in
  // the expected line.
  const RecoverySnapshot failed = failedPathRecoverySnapshot(
      base, Core("blocked", "rebind_underlay", "", 1),
      base::Join({Coded("underlay_rebind_failed"), base::Error("second\nthird")}), kLater);
  EXPECT_EQ(failed.Attempt, 3);
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Stage, "rebind_underlay");
  EXPECT_EQ(failed.LastErrorCode, "underlay_rebind_failed");
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_EQ(logs.Messages()[0],
            "network_recovery_cause recovery_id=recovery-1 stage=rebind_underlay "
            "error_code=underlay_rebind_failed err=underlay_rebind_failed: detail; second; third");

  // Here the Core's 5 beats the base's 3. With no failure the snapshot still ends as failed, only
  // without a cause line, so the message count stays at 1.
  const RecoverySnapshot later = failedPathRecoverySnapshot(base, Core("", "", "", 5), std::nullopt, kLater);
  EXPECT_EQ(later.Attempt, 5);
  EXPECT_EQ(later.Stage, "failed");
  EXPECT_EQ(logs.Messages().size(), 1u) << "no cause line without a failure";
}

TEST(PathRecoverySnapshot, QueuedSnapshotsKeepTheRecoverysIdentity) {
  RecoverySnapshot failed = Accepted();
  failed.State = "failed";
  failed.Stage = "transport_health";
  failed.Attempt = 2;
  failed.LastErrorCode = "network_unavailable";
  failed.Detail = "x";

  // The same failed snapshot goes through both queueing builders: the retry moves attempt 2 to 3
  // and keeps the code, whereas the requeued one below keeps 2 and drops the code.
  const RecoverySnapshot retry = queuedPathRecoveryRetrySnapshot(failed, kLater);
  EXPECT_EQ(retry.Attempt, 3);
  EXPECT_EQ(retry.State, "accepted");
  EXPECT_EQ(retry.Stage, "queued");
  EXPECT_EQ(retry.LastErrorCode, "network_unavailable");
  EXPECT_EQ(retry.Detail, "");
  EXPECT_EQ(retry.RecoveryID, "recovery-1");

  const RecoverySnapshot requeued = requeuedPathRecoverySnapshot(failed, kLater);
  EXPECT_EQ(requeued.Attempt, 2);
  EXPECT_EQ(requeued.State, "accepted");
  EXPECT_EQ(requeued.Stage, "queued");
  EXPECT_EQ(requeued.LastErrorCode, "");
  EXPECT_EQ(requeued.StartedAt.time, kStart);
  EXPECT_EQ(requeued.UpdatedAt.time, kLater);

  // The two ignored builders are told apart by the code: the first drops it, the second keeps it
  // from the last failure.
  EXPECT_EQ(ignoredPathRecoverySnapshot(failed, kLater).LastErrorCode, "");
  EXPECT_EQ(ignoredPathRecoveryAttemptSnapshot(failed, kLater).LastErrorCode, "network_unavailable");
  EXPECT_EQ(ignoredPathRecoveryAttemptSnapshot(failed, kLater).Stage, "off");
  EXPECT_EQ(ignoredPathRecoverySnapshot(failed, kLater).State, "ignored");
}

TEST(PathRecoverySnapshot, ProgressShowsOnlyPublicStagesAndNeverLowersTheAttempt) {
  RecoverySnapshot running = runningPathRecoverySnapshot(Accepted(), kStart);
  running.Attempt = 4;
  EXPECT_EQ(running.Stage, "core_recovery");
  const RecoverySnapshot moved = progressPathRecoverySnapshot(running, Core("recovering", "rebind_underlay", "", 2), kLater);
  EXPECT_EQ(moved.Stage, "rebind_underlay");
  EXPECT_EQ(moved.Attempt, 4);
  EXPECT_EQ(moved.UpdatedAt.time, kLater);
  // The stage warming is not public, so even attempt 9 and the new time are thrown away and the
  // whole snapshot compares equal.
  EXPECT_EQ(progressPathRecoverySnapshot(running, Core("recovering", "warming", "", 9), kLater), running);
  EXPECT_EQ(progressPathRecoverySnapshot(running, Core("recovering", "commit", "", 6), kLater).Attempt, 6);
}

TEST(PathRecoverySnapshot, OutcomeLinesCarryEveryKeyInOrder) {
  RecoverySnapshot failed = Accepted();
  failed.State = "failed";
  failed.Stage = "failed";
  failed.UpdatedAt = {kLater, 0};
  RecoverySnapshot succeeded = Accepted("manual", "");
  succeeded.State = "succeeded";
  succeeded.Stage = "succeeded";
  succeeded.Attempt = 2;
  succeeded.UpdatedAt = {kStart + 20ms, 0};
  // The update lies five seconds before the start, as after a clock set back; the duration must
  // come out as 0, not -5000.
  RecoverySnapshot backwards = Accepted();
  backwards.UpdatedAt = {kStart - 5s, 0};
  RecoverySnapshot odd = failed;
  odd.LastErrorCode = "not_a_code";
  struct Case {
    RecoverySnapshot snapshot;
    const char* line;
  };
  // Whole lines are compared because the order of the keys and the presence of empty values are
  // part of the format.
  const Case cases[] = {
      {failed,
       R"(network_recovery {"recovery_id":"recovery-1","generation":"gen-7","reason":"underlay_changed",)"
       R"("state":"failed","stage":"failed","attempt":1,"duration_ms":1234,"error_code":"recovery_failed"})"},
      {odd,
       R"(network_recovery {"recovery_id":"recovery-1","generation":"gen-7","reason":"underlay_changed",)"
       R"("state":"failed","stage":"failed","attempt":1,"duration_ms":1234,"error_code":"recovery_failed"})"},
      {succeeded,
       R"(network_recovery {"recovery_id":"recovery-1","generation":"","reason":"manual",)"
       R"("state":"succeeded","stage":"succeeded","attempt":2,"duration_ms":20,"error_code":""})"},
      {backwards,
       R"(network_recovery {"recovery_id":"recovery-1","generation":"gen-7","reason":"underlay_changed",)"
       R"("state":"accepted","stage":"queued","attempt":1,"duration_ms":0,"error_code":""})"},
  };
  // value_or turns an absent line into a plain mismatch instead of an access to an empty optional.
  for (const Case& c : cases) EXPECT_EQ(recoveryLogLine(c.snapshot).value_or("none"), c.line);

  base::LogCapture logs;
  logRecoverySnapshot(failed);
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_EQ(logs.Messages()[0], cases[0].line);
}

}  // namespace
}  // namespace trelm::guardian
