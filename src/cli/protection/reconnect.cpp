/*
 * Sends the Guardian one request for a manual recovery, then polls its current-recovery report
 * until that recovery ends, is replaced or outlasts the poll limit. Control runs from
 * reconnectWithDependencies through callGuardian into followRecovery. The Core is asked instead
 * only when there is no Guardian client or the request itself finds the Guardian unavailable; once
 * a recovery has been accepted there is no way back to that path. reconnectCheck asks the same two
 * parties in the same order but starts nothing.
 */
#include "cli/protection/reconnect.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>

#include "base/http_client.h"
#include "cli/guardian/guardian_call.h"
#include "cli/shared/exit_codes.h"
#include "cli/shared/json_output.h"
#include "cli/shared/parser.h"
#include "coreapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotConfigured =
    "not configured yet. First run: sudo trelm setup <client-link>";

// Stands in when reconnectDeps has no wait of its own. A false from Wait is taken as the context
// having ended, and the context's error becomes the result, or "canceled" if it holds none.
base::Status defaultWait(const base::Context& ctx, base::Duration delay) {
  if (ctx.Wait(delay)) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::Error("canceled")));
}

// Both bounds cover a single Guardian call. How long a recovery is followed overall is pollLimit's
// concern.
constexpr base::Duration kRequestBound = 30s;
constexpr base::Duration kPollBound = 5s;

// The Guardian numbers its recoveries "recovery-N" in the order they were asked. A current
// recovery with another ID is either one that ran before ours and is still ending (ours
// waits behind it) or a later one that took ours over: only the later one replaced it.
std::optional<std::uint64_t> recoverySequence(std::string_view id) {
  constexpr std::string_view kPrefix = "recovery-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), n);
  // from_chars stops at the first character that is not a digit, so "recovery-3x" reads 3 but
  // leaves end short of the text's end and is rejected. A bare "recovery-" and a number too large
  // for 64 bits are rejected as well.
  if (error != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
  return n;
}

// Following recovery-3, a current recovery-2 gives false and a current recovery-5 gives true. An
// ID without a readable number, such as "r5", cannot be ordered and counts as a replacement, so
// the poll ends instead of waiting for something that may not come.
bool replacedBy(const guardianapi::RecoverySnapshot& followed, const guardianapi::RecoverySnapshot& current) {
  const auto ours = recoverySequence(followed.RecoveryID);
  const auto theirs = recoverySequence(current.RecoveryID);
  return !ours || !theirs || *theirs > *ours;
}

// The one kind of error that lets a caller turn to the Core; others come from a Guardian that is
// there and are reported as they are.
bool guardianUnavailable(const base::Error& err) {
  return base::As<guardianapi::UnavailableError>(err) != nullptr;
}

guardianCall recoveryCall(const guardianapi::Client& recovery, std::string what,
                          base::Duration bound) {
  return guardianCall{.socket = recovery.SocketPath(), .what = std::move(what), .bound = bound};
}

// The callback must pass on the bounded context it is given; with ctx in its place the poll bound
// would not reach the request.
base::Result<guardianapi::RecoverySnapshot> currentRecovery(const base::Context& ctx,
                                                            const guardianapi::Client& recovery) {
  return callGuardian<guardianapi::RecoverySnapshot>(
      ctx, recoveryCall(recovery, "report how the reconnect goes", kPollBound),
      [&](const base::Context& bounded) { return recovery.CurrentRecovery(bounded); });
}

// With no Guardian, the Core is the last one asked: its failure says which of the two is
// missing, not the HTTP client's words.
base::Error coreCheckError(const base::Error& err, const std::string& guardian_socket,
                           const std::string& core_socket) {
  // The caller has already found the Guardian unavailable, so a failed dial here means that
  // neither socket answers.
  if (base::As<base::http::DialError>(err) != nullptr) {
    return base::Errorf(
        "trelm is not running: neither the trelm Guardian ({}) nor the Core ({}) answers. "
        "Start it: sudo trelm up",
        guardian_socket, core_socket);
  }
  return base::Errorf(
      "the trelm Guardian does not answer and the Core (on {}) could not say whether it can "
      "reconnect safely; run sudo trelm doctor",
      core_socket);
}

// Judges `latest` before the first wait, so a recovery that had ended by the time the request was
// answered needs no poll. `latest` only takes snapshots with the followed ID, which keeps an older
// recovery's failure from being reported as ours. States other than the three tested here count as
// still running.
base::Status followRecovery(const base::Context& ctx, bool json, std::ostream& out,
                            guardianapi::RecoverySnapshot latest, const reconnectDeps& deps) {
  const auto wait = deps.wait ? deps.wait : defaultWait;
  const auto deadline = ctx.clock().Now() + deps.pollLimit;
  bool first_poll = true;
  while (true) {
    if (latest.State == "succeeded") {
      if (json) return writeJSON(out, guardianapi::ToJson(latest));
      out << "✓ Protection  Reconnected\n" << std::flush;
      return base::Ok();
    }
    if (latest.State == "failed") {
      if (json) {
        if (auto written = writeJSON(out, guardianapi::ToJson(latest)); !written) return written;
      }
      return base::Fail(base::Errorf("recovery failed: {}", latest.LastErrorCode.empty()
                                                                 ? "recovery_failed"
                                                                 : latest.LastErrorCode));
    }
    if (latest.State == "ignored") {
      if (json) (void)writeJSON(out, guardianapi::ToJson(latest));
      return base::Fail(base::Errorf("recovery was not started: {}", latest.Stage));
    }
    // Tested after the end states, so a result fetched by the last poll is still reported as that
    // result and not as a timeout. A wait and a poll already begun can run past the deadline.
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
    auto current = currentRecovery(ctx, *deps.recovery);
    if (!current) {
      return base::Fail(
          base::Errorf("recovery {} is still running: {}", latest.RecoveryID, current.error()));
    }
    if (current->RecoveryID == latest.RecoveryID) {
      latest = std::move(*current);
    } else if (replacedBy(latest, *current)) {
      return base::Fail(ExitCodeError(
          fmt::format("recovery {} was replaced by recovery {} ({}): recovery_replaced; trelm "
                      "status shows how that one goes",
                      latest.RecoveryID, current->RecoveryID, current->Reason),
          kExitRecoveryReplaced));
    }
  }
}

}  // namespace

base::Status directCoreReconnect(const base::Context& ctx, bool json, std::ostream& out,
                                 bool unit_installed, const std::string& core_socket) {
  if (!json) out << "• Protection  Reconnecting\n" << std::flush;
  if (!unit_installed) return base::Fail(base::Error(std::string(kNotConfigured)));
  auto reply = coreapi::ReconnectControlContext(ctx, core_socket);
  if (!reply.Result) return reply.Result;
  if (json) {
    // The Core's reply carries no recovery snapshot, so the record is put together here with fixed
    // values and has no recovery_id.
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
  // Declared outside the choice of stream because `out` may refer to it until the function
  // returns.
  std::ostringstream discarded;
  std::ostream& out = deps.out != nullptr ? *deps.out : discarded;
  if (!deps.recovery) return deps.directReconnect(ctx, json, out);
  auto started = callGuardian<guardianapi::RecoverySnapshot>(
      ctx, recoveryCall(*deps.recovery, "start a reconnect", kRequestBound),
      [&](const base::Context& bounded) {
        return deps.recovery->RequestRecovery(bounded, {.Reason = "manual"});
      });
  if (!started) {
    // Any other error, a refusal for instance, is returned: going round a Guardian that is running
    // could work against it.
    if (guardianUnavailable(started.error()) && deps.directReconnect) {
      return deps.directReconnect(ctx, json, out);
    }
    return base::Fail(started.error());
  }
  // Printed only once the request is accepted. directCoreReconnect prints the same line itself, so
  // printing it earlier would show it twice on the fallback path.
  if (!json) out << "• Protection  Reconnecting\n" << std::flush;
  return followRecovery(ctx, json, out, std::move(*started), deps);
}

base::Status reconnectCheck(const base::Context& ctx, const guardianapi::Client& recovery,
                            const std::string& core_socket) {
  auto current = currentRecovery(ctx, recovery);
  // Any snapshot is enough, an idle one included; its contents are not looked at.
  if (current) return base::Ok();
  if (!guardianUnavailable(current.error())) return base::Fail(current.error());
  auto supported = coreapi::SupportsSafeReconnect(core_socket);
  // Two separate answers: a failed query means the Core could not say, while a false value further
  // down means that it said no.
  if (!supported) {
    return base::Fail(coreCheckError(supported.error(), recovery.SocketPath(), core_socket));
  }
  if (*supported) return base::Ok();
  return base::Fail(base::Error("the running trelm does not support a safe reconnect"));
}

}  // namespace trelm::cli
