/*
 * Restarts the Guardian through the caller's callbacks, then polls its status until the outcome is
 * settled or waiting no longer helps. The loop keeps the latest status it could read: settledLine
 * recognises success in it, and report words what is left when the loop breaks. A failed restart
 * or an ended context returns its own line without going through report.
 */
#include "cli/guardian/guardian_restart.h"

#include <cctype>

#include <fmt/format.h>

namespace trelm::cli {
namespace {

constexpr std::string_view kFirstLine =
    "  Restarting the trelm Guardian on the new version. Protection stays on: the core is "
    "swapped behind the barrier (a second or two without internet, never in the clear).";
constexpr std::string_view kGuardLog = "/var/log/trelm-guard.err.log";

std::string orUnknown(const std::string& text) { return text.empty() ? "unknown" : text; }

bool tunnelInTrouble(const guardianapi::Status& s) {
  if (s.TunnelDownInfo) return true;
  const std::string& e = s.LastError;
  // Three codes must match whole; the last is matched by prefix because detail may follow it, as
  // in "tunnel_unhealthy_undetermined: probe".
  if (e == "tunnel_unreachable" || e == "tunnel_handshake_failed" || e == "tunnel_local_route" ||
      e.starts_with("tunnel_unhealthy_undetermined")) {
    return true;
  }
  // A core that cannot be reached says nothing about its tunnel, so it does not count as trouble
  // here.
  return s.Core && s.Core->Reachable && !s.Core->TunnelHealthy;
}

// The settled outcome of a status that already runs the new version; none while it waits.
std::optional<std::string> settledLine(const guardianapi::Status& s,
                                       const std::string& version) {
  // Any value but "on", the empty one included, settles at once, whatever the core's version.
  if (s.Desired != "on") {
    return fmt::format(
        "✓ The trelm Guardian runs {}. Protection is off; trelm up turns it on with the new "
        "version.",
        version);
  }
  // Both conditions are needed: "protected" with core v0.5.21 while v0.5.22 is expected means the
  // old core still carries the protection, so the wait goes on.
  if (s.ProtectionState == "protected" && s.CoreVersion == version) {
    return fmt::format("✓ The trelm Guardian and the core run {}; protection stayed on.",
                       version);
  }
  return std::nullopt;
}

restartReport report(const std::optional<guardianapi::Status>& last,
                     const std::string& version) {
  // Empty only if not one status read succeeded.
  if (!last) {
    return {{std::string(kFirstLine),
             fmt::format("! The trelm Guardian did not answer after the restart. Full log: {}",
                         kGuardLog)},
            restartVerdict::kUnconfirmed};
  }
  std::string line = fmt::format(
      "! The trelm Guardian runs {}, but the core is not on it yet (protection: {}, core {}). "
      "{}trelm status shows where it stands; full log: {}",
      orUnknown(last->GuardianVersion), protectionLabel(last->ProtectionState),
      orUnknown(last->CoreVersion), "sudo ", kGuardLog);
  // Tunnel trouble counts only when reported by the new version; from an old Guardian it leaves
  // the verdict unconfirmed.
  const bool trouble = last->GuardianVersion == version && tunnelInTrouble(*last);
  return {{std::string(kFirstLine), std::move(line)},
          trouble ? restartVerdict::kTunnelTrouble : restartVerdict::kUnconfirmed};
}

}  // namespace

std::string protectionLabel(const std::string& state) {
  if (state == "off") return "Off";
  if (state == "blocked") return "Blocked";
  if (state == "starting") return "Starting";
  if (state == "recovering") return "Reconnecting";
  if (state == "needs_attention") return "Repair Required";
  if (state == "protected") return "Protected";
  // An unlisted state is shown as it came, so "paused" stays "paused".
  return orUnknown(state);
}

std::string oneLine(const std::optional<base::Error>& err) {
  if (!err) return "no reason given";
  std::string out;
  bool space = false;
  for (char c : err->message()) {
    // The cast is needed because std::isspace is undefined for negative char values, which bytes
    // of UTF-8 text can be.
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    // A space is written only once a visible character follows and something precedes it, so white
    // space at either end vanishes: "  lead\n" becomes "lead".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

restartReport restartGuardianAfterUpdateVerdict(const base::Context& ctx,
                                                const guardianRestart& deps,
                                                const std::string& newVersion) {
  if (auto restarted = deps.restart(ctx); !restarted) {
    return {{std::string(kFirstLine),
             fmt::format("! Could not restart the trelm Guardian ({}); it loads the new version "
                         "the next time the trelm service starts ({}).",
                         oneLine(restarted.error()), "sudo systemctl restart trelm.service")},
            restartVerdict::kUnconfirmed};
  }
  // Taken after the restart returns, so the time the restart itself took does not shorten the
  // wait.
  const auto deadline = ctx.clock().Now() + deps.wait;
  std::optional<guardianapi::Status> last;
  while (true) {
    if (auto status = deps.status(ctx)) {
      // A later failed read leaves this value in place, so the report can still describe the last
      // answer.
      last = std::move(*status);
      if (last->GuardianVersion == newVersion) {
        if (auto line = settledLine(*last, newVersion)) {
          return {{std::string(kFirstLine), std::move(*line)}, restartVerdict::kSettled};
        }
        // More polling is pointless here, but only for the new version: the same state from an old
        // Guardian does not end the wait.
        if (last->ProtectionState == "needs_attention") break;
      }
    }
    // Checked after the read, so there is at least one read even with a zero wait, and a last one
    // at the deadline.
    if (ctx.clock().Now() >= deadline) break;
    if (!ctx.Wait(deps.poll)) {
      return {{std::string(kFirstLine),
               "! Stopped waiting for the trelm Guardian: " + oneLine(ctx.Err())},
              restartVerdict::kUnconfirmed};
    }
  }
  return report(last, newVersion);
}

}  // namespace trelm::cli
