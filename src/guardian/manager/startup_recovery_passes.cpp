/*
 * Repeats recovery passes until one succeeds or the context ends. Each pass runs under its own
 * time limit and its result goes to a log that leaves out repeats. The wait between passes grows
 * with the number of retries, not with the time a pass took.
 */
#include "guardian/manager/startup_recovery_passes.h"

#include <cstdint>
#include <string>

#include "base/backoff.h"
#include "base/log.h"

namespace trelm::guardian {

namespace {

base::Status RunPass(const base::Context& ctx, const RecoveryPass& pass) {
  auto [pass_ctx, cancel] = base::WithTimeout(ctx, kStartupRecoveryPassBudget);
  base::Status status = pass(pass_ctx);
  cancel();
  return status;
}

// Logs a failure only when its text differs from the last one logged, and the recovery after
// failures once.
class RecoveryLog {
 public:
  void Report(const base::Status& status) {
    if (status) {
      if (failures_ > 0) base::Log("guardian_startup_recovery_recovered after_failures={}", failures_);
      return;
    }
    ++failures_;
    // The counter has already gone up, so a new text is logged with its true number: four equal
    // failures and then another give attempt=1 and attempt=5.
    if (status.error().message() == last_failure_) return;
    last_failure_ = status.error().message();
    base::Log("guardian_startup_recovery_failed attempt={} err={} (retried every few seconds; the same error is "
              "not logged again)",
              failures_, last_failure_);
  }

 private:
  int failures_ = 0;
  std::string last_failure_;
};

}  // namespace

base::Status RunStartupRecoveryPasses(const base::Context& ctx, const RecoveryPass& first, const RecoveryPass& retry) {
  RecoveryLog log;
  base::Status status = RunPass(ctx, first);
  log.Report(status);
  for (std::int64_t retries = 0; !status; ++retries) {
    // Retries 0, 1 and 2 wait 100, 200 and 400 ms; retry 6 would reach 6.4 s and is held at 5 s.
    // Wait returns false once ctx has ended, so Err is set.
    if (!ctx.Wait(base::DoubledUpTo(kStartupRecoveryFirstRetry, retries, kStartupRecoveryMaxRetry))) {
      return base::Fail(*ctx.Err());
    }
    status = RunPass(ctx, retry);
    log.Report(status);
  }
  return base::Ok();
}

}  // namespace trelm::guardian
