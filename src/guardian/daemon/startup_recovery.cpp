/*
 * Repeats a recovery pass until one succeeds or the context ends. Each turn's result goes from
 * runPass to the log and then decides whether the loop goes on. The failure count and last error
 * text live in a log local to one run.
 */
#include "guardian/daemon/startup_recovery.h"

#include "base/log.h"

namespace trelm::guardian {

std::chrono::nanoseconds NextStartupRecoveryRetry(std::chrono::nanoseconds wait) {
  // A wait of 1600 ms gives 3200 ms, which is past the threshold, so 5 s follows instead of 6.4 s.
  if (wait >= std::chrono::milliseconds(2500)) return kStartupRecoveryMaxRetry;
  return wait * 2;
}

void StartupRecoveryLog::Report(const base::Status& result) {
  if (result) {
    if (failures_ > 0) base::Log("guardian_startup_recovery_recovered after_failures={}", failures_);
    failures_ = 0;
    // Forgetting the text lets the same error be logged again if it returns after a success.
    last_failure_.clear();
    return;
  }
  ++failures_;
  const std::string& text = result.error().message();
  // The count has already grown, so a repeat is silent but still shows in later numbers.
  if (text == last_failure_) return;
  last_failure_ = text;
  base::Log(
      "guardian_startup_recovery_failed attempt={} err={} (retried every few seconds; the same "
      "error is not logged again)",
      failures_, text);
}

namespace {

base::Status runPass(const base::Context& ctx, const RecoveryPass& pass) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kStartupRecoveryPassTimeout);
  auto result = pass(bounded);
  cancel();
  return result;
}

}  // namespace

void RunStartupRecovery(const base::Context& ctx, const RecoveryPass& first,
                        const RecoveryPass& retry) {
  StartupRecoveryLog log;
  auto result = runPass(ctx, first);
  log.Report(result);
  std::chrono::nanoseconds wait = kStartupRecoveryFirstRetry;
  while (!result) {
    // A false return ends the run without another pass.
    if (!ctx.Wait(wait)) return;
    result = runPass(ctx, retry);
    log.Report(result);
    wait = NextStartupRecoveryRetry(wait);
  }
}

}  // namespace trelm::guardian
