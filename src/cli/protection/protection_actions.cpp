/*
 * Turns protection on or off, or shows its status, and turns each result into terminal text and a
 * returned status. The up and down actions announce the step, run the matching lifecycle call with
 * the dependencies they are given, and word the outcome from the Guardian status that comes back.
 * The status action reads one report and prints it as JSON or as text. Progress and results go to
 * out and warnings to err, and no state is kept between calls.
 */
#include "cli/protection/protection_actions.h"

#include <sys/stat.h>

#include <chrono>

#include "cli/guardian/lifecycle_errors.h"
#include "cli/guardian/start_failure_advice.h"
#include "cli/protection/status_render.h"
#include "cli/protection/stop_report.h"
#include "cli/shared/json_output.h"
#include "cli/shared/output.h"
#include "cli/shared/parser.h"

namespace trelm::cli {
namespace {

// An empty setting selects the default path, so a default-built protectionPaths works without
// naming a socket.
std::string coreSocketOf(const std::string& configured) {
  return configured.empty() ? statusSocketPath() : configured;
}

constexpr std::string_view kKillSwitchHolds =
    "The kill switch holds: every connection is blocked, so nothing leaves unprotected. "
    "sudo trelm down gives the network back.";

// Only a Guardian that answered can say what it left behind; one that did not is not asked
// again.
bool guardianAnswered(const base::Error& err) {
  // Any one of these error types is taken as proof of an answer; for any other error the caller
  // skips its status query.
  return base::As<guardianapi::HTTPError>(err) != nullptr ||
         base::As<guardianAttention>(err) != nullptr || base::As<ExitCode>(err) != nullptr;
}

// A failed `up` can leave the machine blocked although protection never came up: the
// person at the terminal has to know, and how to get the network back.
base::Error withKillSwitchNote(const base::Context& ctx, base::Error failed,
                               const guardianLifecycleDeps& deps) {
  if (!deps.client || !guardianAnswered(failed)) return failed;
  // Detached from the caller's cancellation, so an `up` that failed because its context ended can
  // still ask. statusBound is then what limits the wait.
  auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), deps.statusBound);
  auto status = deps.client->GetStatus(bounded);
  cancel();
  // The note claims that traffic is blocked, so it needs a status that says so; a failed query
  // leaves the error as it was.
  if (!status || status->ProtectionState != "blocked") return failed;
  return base::Errorf("{}\n{}", failed, kKillSwitchHolds);
}

}  // namespace

std::string upVersionMismatchMessage(std::string_view guardian_version,
                                     std::string_view runtime_version) {
  // Versions are compared for equality only: 1.4 against 1.5 gives the message whichever side is
  // newer. The empty result means there is nothing to report, and the caller tests for it.
  if (guardian_version.empty() || runtime_version.empty() || guardian_version == runtime_version) {
    return "";
  }
  return fmt::format(
      "! Guardian is still running the old version {} ({} is installed); the switch has not "
      "finished. Protection is working meanwhile. To finish it: {} (trelm blocks all traffic for "
      "a few seconds while it switches, so the network drops but nothing leaves unprotected).",
      guardian_version, runtime_version, "sudo trelm app-install --app-source /Applications/Trelm.app");
}

base::Status guardianUpAction(const base::Context& ctx, std::ostream& out, std::ostream& err,
                              const protectionPaths& paths, const guardianLifecycleDeps& deps) {
  struct stat st{};
  // Checked before the lifecycle runs, so a machine without a configuration gets the setup hint
  // and nothing is started.
  if (::stat(paths.config_path.c_str(), &st) != 0) {
    return base::Fail(base::Error("not configured yet. First run: sudo trelm setup <client-link>"));
  }
  out << stepLineText("Guardian", "taking over and starting trelm protection") << std::flush;
  auto up = guardianUpLifecycle(ctx, paths.config_path, deps);
  if (!up) {
    // The start advice is added first and the kill switch note last, so the text ends with the way
    // to get the network back.
    auto annotated = annotateCoreStartFailure(base::Fail(up.error()), paths.config_path);
    return base::Fail(withKillSwitchNote(ctx, annotated.error(), deps));
  }
  // This counts as success, but it returns early: the version check and the summary below are not
  // printed.
  if (up->LegacyServing) {
    out << stepDoneText("Guardian", "trelm is already on")
        << "Protection is on, provided by the service as it was before this version (it runs the "
           "core directly).\nThe service is now set to run the trelm Guardian; it takes over the "
           "next time the service starts\n(a reboot, or trelm down then trelm up). Nothing was "
           "interrupted.\n";
    return base::Ok();
  }
  out << stepDoneText("Guardian", "trelm is now Protected") << std::flush;
  // A menu bar failure is only a warning, and `up` still succeeds.
  if (up->MenuWarning) {
    err << "\u26a0\ufe0f  trelm is protected, but the menu bar did not start: "
        << up->MenuWarning->message() << "\n";
  }
  if (const std::string mismatch =
          upVersionMismatchMessage(up->Status.GuardianVersion, up->Status.RuntimeVersion);
      !mismatch.empty()) {
    err << mismatch << "\n";
  }
  // Protection is already up here, so an unreadable Core report only shortens the output.
  auto report = readStatusReport(ctx, coreSocketOf(paths.core_socket));
  if (!report) {
    out << "✅ trelm started.\n";
  } else {
    out << renderUpSummary({up->Status}, *report);
  }
  out << std::flush;
  return base::Ok();
}

base::Status guardianDownAction(const base::Context& ctx, std::ostream& out, std::ostream& err,
                                const protectionPaths& paths, const guardianLifecycleDeps& deps) {
  out << stepLineText("Guardian", "stopping trelm protection and restoring the network")
      << std::flush;
  auto down = guardianDownLifecycleFor(ctx, StopPurpose::kStop, paths.config_path, deps);
  // down.error is a status that tests true on success, so the negation is the failure path.
  if (!down.error) return down.error;
  const guardianDownResult& result = down.result;
  const std::string& state = result.Status.ProtectionState;
  // "Restored" is said only of what can be seen: the Guardian says off and no blocking route
  // of the barrier is left in the table.
  const bool barrier_left = deps.barrierInTable && deps.barrierInTable(ctx);
  // State "off" with no barrier route confirms the stop, while "blocked" with no route does not.
  // An empty state counts as off, and without a barrierInTable step the state alone decides.
  const bool confirmed_off = !barrier_left && (state.empty() || state == "off");
  // The first match wins: a forced stop is named as such even when the barrier is left, which then
  // still shows in the exit status.
  const std::string detail = result.Forced   ? "trelm was force-stopped"
                             : barrier_left  ? "the stop ran, but the kill switch still holds"
                             : confirmed_off ? "trelm stopped, network restored"
                                             : "the stop ran, but could not be confirmed";
  out << stepDoneText("Guardian", detail);
  const downReport report = downReportLines(result, barrier_left);
  for (const auto& line : report.warnings) err << line << "\n";
  err << std::flush;
  for (const auto& line : report.lines) out << line << "\n";
  out << std::flush;
  // The explanation is already printed, so the error carries only exit status 1. A stop that is
  // merely unconfirmed still returns success.
  if (barrier_left) return base::Fail(ExitCodeError("", 1));
  return base::Ok();
}

base::Status statusAction(const base::Context& ctx, std::ostream& out, bool json,
                          const statusSources& sources) {
  auto report = readClientStatusReport(ctx, sources);
  if (!report) {
    // With --json the error itself is returned, so the not-running text never lands where JSON is
    // expected.
    if (json) return base::Fail(report.error());
    out << notRunningText() << std::flush;
    // The same exit status as --json, so a script can tell "not running" from "running".
    return base::Fail(ExitCodeError("", 1));
  }
  // Needs the capabilities from the report just read, and is set before the branch so that both
  // output forms start from the same report.
  report->fleet = statusFleetSummary(ctx, sources.guardian_socket, report->guardian.Capabilities);
  if (json) return writeJSON(out, ToJson(*report));
  out << renderClientStatus(*report, std::chrono::system_clock::now()) << std::flush;
  return base::Ok();
}

}  // namespace trelm::cli
