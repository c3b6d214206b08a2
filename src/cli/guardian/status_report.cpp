/*
 * Reads the Guardian and the Core over their sockets and joins the answers into one report, which
 * then gets an observation of the machine to compare with its claims. readClientStatusReport
 * drives this: it picks the Core socket, tries both readers, substitutes or adjusts the Guardian
 * status when one side failed, and calls the assembler before attachObservation. That order
 * matters because the divergence is computed from the protection state the assembler settled on.
 */
#include "cli/guardian/status_report.h"

#include <cctype>
#include <cstdlib>

#include "base/strings.h"
#include "coreapi/client.h"
#include "observe/live_deps.h"
#include "observe/observe.h"
#include "platform/os.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kGuardianStatusLimit = 2s;
constexpr base::Duration kObservationBudget = 5s;

// What the report says when the Guardian could not be read but the Core could.
guardianapi::Status guardianUnavailableStatus() {
  // The state has to be "needs_attention": the assembler leaves that one alone, whereas any other
  // state would be turned into "blocked" by the failed recovery set below.
  guardianapi::Status status;
  status.Desired.clear();
  status.Phase.clear();
  status.ProtectionState = "needs_attention";
  status.Recovery = guardianapi::RecoverySnapshot{};
  status.Recovery.State = "failed";
  status.Recovery.Stage = "unknown";
  status.Recovery.LastErrorCode = "recovery_unavailable";
  return status;
}

// Without the Core, only the states that need no Core to be true are believed.
std::string protectionWithoutCore(const std::string& state) {
  // "protected" and "starting" are not in this list, so without a Core report both come out as
  // "needs_attention".
  if (state == "off" || state == "blocked" || state == "recovering" || state == "needs_attention") {
    return state;
  }
  return "needs_attention";
}

}  // namespace

std::string statusSocketPath() {
  const char* value = std::getenv("TRELM_STATUS_SOCKET");
  // A variable that is set but holds only whitespace counts as unset and falls through to the
  // built-in path.
  if (value != nullptr) {
    const std::string trimmed(base::TrimSpace(value));
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(coreapi::kCoreSocketPath);
}

base::Result<stats::Report> readStatusReport(const base::Context& ctx, const std::string& socket) {
  auto report = coreapi::FetchStatusReportContext(ctx, socket);
  if (!report) {
    return base::Fail(base::Errorf("could not reach trelm (is it running?): {}", report.error()));
  }
  return report;
}

base::Result<guardianapi::Status> readGuardianStatus(const base::Context& ctx,
                                                     const std::string& socket) {
  auto [limited, cancel] = base::WithTimeout(ctx, kGuardianStatusLimit);
  auto status = guardianapi::Client(socket, kGuardianStatusLimit).GetStatus(limited);
  // The reply is already held in status, so the context can be released before returning on
  // success and failure alike.
  cancel();
  return status;
}

std::string deriveDisplay(const guardianapi::Status& guardian,
                          const std::optional<stats::Report>& core, std::string_view platform) {
  // The first match wins, and every state but "protected" is settled from the Guardian's word
  // alone. Only "protected" is checked further, from the Core outwards: runtime known, reachable,
  // tunnel healthy, then DNS on macOS. A Guardian saying "protected" with a reachable Core and an
  // unhealthy tunnel therefore shows "tunnel_down", whatever its DNS state.
  const std::string& state = guardian.ProtectionState;
  if (state == "off") return "off";
  if (state == "blocked") return "blocked";
  if (state == "starting") return "starting";
  if (state == "recovering") return "reconnecting";
  if (state == "needs_attention") return "repair_required";
  if (state != "protected") return "unknown";
  std::optional<guardianapi::CoreRuntime> runtime = guardian.Core;
  // The Guardian's own view of the Core takes precedence. The Core's report fills in only when
  // that view is absent, and having received a report is itself the proof of Reachable.
  if (!runtime && core) {
    runtime = guardianapi::CoreRuntime{.Reachable = true, .TunnelHealthy = core->TunnelHealthy};
  }
  if (!runtime) return "core_status_unavailable";
  if (!runtime->Reachable) return "core_unavailable";
  if (!runtime->TunnelHealthy) return "tunnel_down";
  if (platform == "darwin" && !(guardian.DNSState == "managed" && guardian.DNSManaged)) {
    return "dns_not_managed";
  }
  return "protected";
}

clientStatusReport assembleClientStatusReportWithCoreForPlatform(
    const guardianapi::Status& guardian, const std::optional<stats::Report>& core,
    std::string evidence, std::string_view platform) {
  clientStatusReport report;
  report.core = core;
  // This clears the report's copy; the caller's Core report keeps its digest.
  if (report.core) report.core->TransportDigest.clear();
  // Derived from the status as passed in, not from the protection value adjusted below, so changes
  // meant to reach a derived display must be made to the status before this call.
  report.display = guardian.Display.empty() ? deriveDisplay(guardian, core, platform) : guardian.Display;
  std::string protection = guardian.ProtectionState;
  const std::string& recovery = guardian.Recovery.State;
  // Recovery overrides the claimed state: "protected" with recovery "running" is reported as
  // "recovering", and with "failed" as "blocked". "needs_attention" stays as it is.
  if (protection != "needs_attention") {
    if (recovery == "failed") {
      protection = "blocked";
    } else if (recovery == "running" || recovery == "accepted") {
      protection = "recovering";
    }
  }
  report.protection_state = std::move(protection);
  report.core_available = report.core.has_value();
  report.core_evidence = std::move(evidence);
  // The embedded document keeps its own ProtectionState; the adjusted value lives in
  // protection_state.
  report.guardian = guardian;
  return report;
}

observe::ObservedState liveObservation(const base::Context& ctx, const std::string& core_socket) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kObservationBudget);
  observe::ObservedState observed = observe::Observe(bounded, observe::LiveDeps(core_socket));
  cancel();
  return observed;
}

void attachObservation(clientStatusReport& report, observe::ObservedState observed) {
  const guardianapi::Status& g = report.guardian;
  observe::Intent intent{.Desired = g.Desired, .Hold = std::nullopt};
  if (g.MaintenanceHold) {
    intent.Hold = observe::HoldIntent{.Reason = g.MaintenanceHold->Reason, .ExpiresAt = g.MaintenanceHold->ExpiresAt.time};
  }
  // Compares against the adjusted protection_state rather than the Guardian's raw one, and must
  // run before observed is moved into the report on the next line.
  report.divergence = observe::Diverge(
      intent, observed, {.Protection = report.protection_state, .Phase = g.Phase, .LastError = g.LastError});
  report.observed = std::move(observed);
}

base::Result<clientStatusReport> readClientStatusReport(const base::Context& ctx,
                                                        const statusSources& sources) {
  const std::string core_socket =
      sources.core_socket.empty() ? statusSocketPath() : sources.core_socket;
  auto core = readStatusReport(ctx, core_socket);
  auto guardian = readGuardianStatus(ctx, sources.guardian_socket);
  // With both sources gone the Core's error is the one returned; the Guardian's is dropped. Past
  // this line at least one of the two can be dereferenced.
  if (!core && !guardian) return base::Fail(core.error());
  clientStatusReport report;
  if (!guardian) {
    report = assembleClientStatusReportWithCoreForPlatform(guardianUnavailableStatus(), *core,
                                                           "local_status_socket", platform::kOS);
  } else if (!core) {
    // Changed on a copy ahead of assembly, so a derived display follows the lowered state:
    // "protected" becomes "needs_attention" and then "repair_required".
    guardianapi::Status adjusted = *guardian;
    adjusted.ProtectionState = protectionWithoutCore(adjusted.ProtectionState);
    report = assembleClientStatusReportWithCoreForPlatform(adjusted, std::nullopt, "unavailable", platform::kOS);
  } else {
    report = assembleClientStatusReportWithCoreForPlatform(*guardian, *core, "local_status_socket", platform::kOS);
  }
  // A fresh context: the observation has its own budget, whatever the reads above used.
  const base::Context fresh = base::Context::Background();
  // An empty observer function tests false and selects the live observation, which uses the same
  // Core socket the report was read from.
  attachObservation(report, sources.observer ? sources.observer(fresh) : liveObservation(fresh, core_socket));
  return report;
}

bool hasBlockingWarning(const std::vector<stats::Warning>& warnings) {
  for (const auto& warning : warnings) {
    std::string severity(base::TrimSpace(warning.Severity));
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    for (char& c : severity) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (severity == "error") return true;
  }
  return false;
}

bool serviceRunsGuardian(std::string_view platform) {
  return platform == "linux" || platform == "windows";
}

}  // namespace trelm::cli
