/*
 * Asks for a fresh start of the protection and follows it to an end, through the Guardian where it
 * answers and straight through the core where it does not. reconnectWithDependencies picks the
 * path: a recovery the Guardian accepts is polled by followRecovery, and an unavailable Guardian
 * leads to the directReconnect hook when one is set. Both paths print the same two progress lines,
 * or one JSON record in their place. reconnectCheck asks ahead of time whether either path would
 * work, and starts nothing.
 */
#include "cli/reconnect.h"

#include <sstream>

#include "cli/exit_codes.h"
#include "cli/json_output.h"
#include "cli/parser.h"
#include "coreapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotConfigured =
    "not configured yet. First run: sudo trelm setup <client-link>";

// The wait used when deps.wait is unset. A wait cut short becomes a failure with the context's own
// error, or "canceled" when it has none.
base::Status defaultWait(const base::Context& ctx, base::Duration delay) {
  if (ctx.Wait(delay)) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::Error("canceled")));
}

bool guardianUnavailable(const base::Error& err) {
  return base::As<guardianapi::UnavailableError>(err) != nullptr;
}

// Loops over snapshots of one recovery, starting with the one the request returned, so a recovery
// that is already over is reported without a wait or a second call. Each round looks at the state
// first, then the deadline, then sleeps and asks again.
base::Status followRecovery(const base::Context& ctx, bool json, std::ostream& out,
                            guardianapi::RecoverySnapshot latest, const reconnectDeps& deps) {
  const auto wait = deps.wait ? deps.wait : defaultWait;
  // The deadline runs on the context's clock. It is compared only between polls, so the loop can
  // pass it by up to one wait: with a limit of 1s and instant answers the looks fall at 0, 250,
  // 750 and 1250 ms, and the last one gives up.
  const auto deadline = ctx.clock().Now() + deps.pollLimit;
  bool first_poll = true;
  while (true) {
    if (latest.State == "succeeded") {
      if (json) return writeJSON(out, guardianapi::ToJson(latest));
      out << "✓ Protection  Reconnected\n" << std::flush;
      return base::Ok();
    }
    // In JSON mode the final snapshot is written before the error is returned. If that write
    // fails, the write error is what the caller gets.
    if (latest.State == "failed") {
      if (json) {
        if (auto written = writeJSON(out, guardianapi::ToJson(latest)); !written) return written;
      }
      return base::Fail(base::Errorf("recovery failed: {}", latest.LastErrorCode.empty()
                                                                 ? "recovery_failed"
                                                                 : latest.LastErrorCode));
    }
    // No recovery was begun for this request, so waiting would never end it. The stage is the
    // reason shown.
    if (latest.State == "ignored") {
      if (json) (void)writeJSON(out, guardianapi::ToJson(latest));
      return base::Fail(base::Errorf("recovery was not started: {}", latest.Stage));
    }
    // Comes after the checks for an ended recovery, so one that finished just in time is still
    // reported by its result. Giving up stops only the watching, and the exit code sets it apart
    // from a failed recovery.
    if (ctx.clock().Now() >= deadline) {
      return base::Fail(ExitCodeError(
          fmt::format("recovery {} is still running after {} (stage {}); trelm status shows how "
                      "it goes",
                      latest.RecoveryID, base::FormatDuration(deps.pollLimit), latest.Stage),
          kExitWaitTimedOut));
    }
    if (auto waited = wait(ctx, first_poll ? 250ms : 500ms); !waited) {
      return base::Fail(
          base::Errorf("recovery {} is still running: {}", latest.RecoveryID, waited.error()));
    }
    first_poll = false;
    auto current = deps.recovery->CurrentRecovery(ctx);
    if (!current) {
      return base::Fail(
          base::Errorf("recovery {} is still running: {}", latest.RecoveryID, current.error()));
    }
    // A different ID means the snapshot belongs to another recovery. Its success or failure must
    // not be reported as the outcome of this request, so the loop ends here and latest keeps one
    // ID throughout.
    if (current->RecoveryID != latest.RecoveryID) {
      return base::Fail(ExitCodeError(
          fmt::format("recovery {} was replaced by recovery {} ({}): recovery_replaced; trelm "
                      "status shows how that one goes",
                      latest.RecoveryID, current->RecoveryID, current->Reason),
          kExitRecoveryReplaced));
    }
    latest = std::move(*current);
  }
}

}  // namespace

base::Status directCoreReconnect(const base::Context& ctx, bool json, std::ostream& out,
                                 bool unit_installed, const std::string& core_socket) {
  // Printed before the setup check, so a host that is not set up sees this line and then the
  // error.
  if (!json) out << "• Protection  Reconnecting\n" << std::flush;
  if (!unit_installed) return base::Fail(base::Error(std::string(kNotConfigured)));
  auto reply = coreapi::ReconnectControlContext(ctx, core_socket);
  if (!reply.Result) return reply.Result;
  if (json) {
    // Built by hand because no Guardian snapshot exists on this path. One call to the core is the
    // whole attempt, hence the fixed values.
    base::json::Object record;
    record.Add("state", "succeeded");
    record.Add("stage", "legacy_core");
    record.Add("reason", "manual");
    record.Add("attempt", 1);
    return writeJSON(out, record);
  }
  out << "✓ Protection  Reconnected\n" << std::flush;
  return base::Ok();
}

base::Status reconnectWithDependencies(const base::Context& ctx, bool json,
                                       const reconnectDeps& deps) {
  if (!deps.recovery && !deps.directReconnect) {
    return base::Fail(base::Error("Guardian recovery client unavailable"));
  }
  std::ostringstream discarded;
  // With no stream given, the output goes to a local buffer that is dropped on return, so the code
  // below can write without null checks.
  std::ostream& out = deps.out != nullptr ? *deps.out : discarded;
  if (!deps.recovery) return deps.directReconnect(ctx, json, out);
  auto started = deps.recovery->RequestRecovery(ctx, {.Reason = "manual"});
  if (!started) {
    // Only an unavailable Guardian opens the direct path. An error of another kind is returned as
    // it is, so the core is not restarted behind a Guardian that did answer.
    if (guardianUnavailable(started.error()) && deps.directReconnect) {
      return deps.directReconnect(ctx, json, out);
    }
    return base::Fail(started.error());
  }
  // Printed only once the request was accepted. The fallback above prints its own line, so the
  // user does not see it twice.
  if (!json) out << "• Protection  Reconnecting\n" << std::flush;
  return followRecovery(ctx, json, out, std::move(*started), deps);
}

base::Status reconnectCheck(const base::Context& ctx, const guardianapi::Client& recovery,
                            const std::string& core_socket) {
  auto current = recovery.CurrentRecovery(ctx);
  // An answer is enough here; what the current recovery's state is does not matter.
  if (current) return base::Ok();
  if (!guardianUnavailable(current.error())) return base::Fail(current.error());
  auto supported = coreapi::SupportsSafeReconnect(core_socket);
  if (!supported) return base::Fail(supported.error());
  if (*supported) return base::Ok();
  return base::Fail(base::Error("the running trelm does not support a safe reconnect"));
}

}  // namespace trelm::cli
