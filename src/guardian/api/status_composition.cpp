/*
 * Composes the status document that clients read, in a full and a lighter form. ObservableStatus
 * starts from the controller's document, settles the path recovery against the Core's live facts,
 * then adds versions, tunnel watch and published intent, and derives the display state from the
 * result. StatusWithVersions skips the recovery and Core steps. Optional controller abilities are
 * found by dynamic_cast, so a controller without one simply leaves its part of the document alone.
 * The steps depend on their order, since later ones read what earlier ones wrote.
 */
#include "guardian/api/status_composition.h"

#include <chrono>

#include "guardian/api/status_publisher.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using guardianapi::CoreRuntime;
using guardianapi::RecoverySnapshot;
using guardianapi::Status;

// The deadline of the context given to the Core read, which runs within the composition and so
// delays whoever asked for it.
constexpr auto kCoreFactsBudget = 1s;

std::optional<CoreRuntime> FetchCoreRuntimeForStatus(const LocalAPIOptions& options) {
  if (!options.CoreRuntime) return std::nullopt;
  auto bounded = base::WithTimeout(base::Context::Background(), kCoreFactsBudget);
  auto facts = options.CoreRuntime(bounded.ctx);
  bounded.cancel();
  // A failed read gives a default block, not an absent one. Absent means that the API has no
  // reader for the Core, which a protected status displays as "core_status_unavailable".
  if (!facts) return CoreRuntime{};
  return *facts;
}

// A failed recovery that the running Core has outgrown: protection stands and every fact the
// Core reports is healthy.
bool RecoverySupersededByCore(const Status& status, const std::optional<CoreRuntime>& core,
                              bool dns_inside_tun) {
  if (status.Recovery.State != "failed" || status.ProtectionState != "protected" || !core) {
    return false;
  }
  // Either way of serving DNS is enough, and UDPReady matters only when UDP is required:
  // UDPRequired false with UDPReady false still passes.
  return core->Reachable && core->TunnelHealthy && core->RoutesInstalled &&
         (core->DNSListening || dns_inside_tun) && (core->UDPReady || !core->UDPRequired);
}

// "needs_attention" outranks any recovery. A failed recovery blocks whatever Desired says, while
// one in progress shows as recovering only if protection is wanted. Desired is still the
// controller's own value here, as the published intent is attached later.
void OverlayRecovery(Status& status) {
  const std::string& state = status.Recovery.State;
  if (status.ProtectionState == "needs_attention") return;
  if (state == "failed") {
    status.ProtectionState = "blocked";
  } else if ((state == "accepted" || state == "running") && status.Desired == "on") {
    status.ProtectionState = "recovering";
  }
}

void ApplyVersionFields(Status& status, const LocalAPIOptions& options) {
  status.GuardianVersion = options.GuardianVersion;
  if (options.RuntimeVersion) status.RuntimeVersion = options.RuntimeVersion();
  status.Capabilities = GuardianCapabilities(options.CoreOutlivesGuardian);
}

void AttachPublishedIntent(Status& status, Controller& controller) {
  auto* reporter = dynamic_cast<PublishedIntentReporter*>(&controller);
  if (reporter == nullptr) return;
  auto intent = reporter->PublishedIntent();
  if (!intent) return;
  // Replaces the controller's own Desired; without a reporter or an intent that value stays.
  status.Desired = intent->Desired;
  status.MaintenanceHold = intent->Hold;
}

void TakePathRecovery(Status& status, Controller& controller, PathRecoveryController& recovery) {
  if (auto* detailed = dynamic_cast<PathRecoveryStatusController*>(&controller)) {
    PathRecoveryStatus current = detailed->CurrentPathRecoveryStatus();
    status.Recovery = std::move(current.Snapshot);
    status.NetworkGeneration = std::move(current.NetworkGeneration);
  } else {
    status.Recovery = recovery.CurrentPathRecovery();
    // Without the detailed interface the snapshot's own generation stands in for the network's.
    status.NetworkGeneration = status.Recovery.Generation;
  }
  // Redacted before the snapshot goes any further; the checks that follow work on the redacted
  // copy.
  status.Recovery = guardianapi::RedactRecoverySnapshot(std::move(status.Recovery));
}

}  // namespace

std::vector<std::string> GuardianCapabilities(bool core_outlives_guardian) {
  std::vector<std::string> capabilities{"diagnostics_archive",
                                        "reconcile_report",
                                        "maintenance_hold",
                                        "rules",
                                        "servers",
                                        "servers_edit",
                                        "servers_clear_udp",
                                        "servers_auto_switch",
                                        "servers_rename",
                                        "servers_name_single",
                                        "status_watch",
                                        "apps",
                                        "logs",
                                        "doctor",
                                        "explain",
                                        "settings",
                                        "fleet",
                                        "fleet_reports",
                                        "fleet_devices",
                                        "apps_sockets"};
  // Appended last, so the order of the other names does not depend on the option.
  if (core_outlives_guardian) capabilities.emplace_back("core_outlives_guardian");
  return capabilities;
}

std::string DisplayState(const Status& status) {
  const std::string& state = status.ProtectionState;
  if (state == "off" || state == "starting" || state == "blocked") return state;
  if (state == "recovering") return "reconnecting";
  if (state == "needs_attention") return "repair_required";
  if (state != "protected") return "unknown";
  // Protection stands from here on, and the first fact that is missing names the state: an
  // unreachable Core gives "core_unavailable" even if its tunnel is unhealthy too.
  if (!status.Core) return "core_status_unavailable";
  if (!status.Core->Reachable) return "core_unavailable";
  if (!status.Core->TunnelHealthy) return "tunnel_down";
  // Both DNS fields must agree; "managed" with DNSManaged false gives "dns_not_managed".
  if (status.DNSState == "managed" && status.DNSManaged) return "protected";
  return "dns_not_managed";
}

Status ObservableStatus(Controller& controller, const LocalAPIOptions& options,
                        DesiredActorRecord& actor) {
  Status status = controller.Status();
  // Drops the recovery in the controller's document; only a PathRecoveryController fills it again,
  // through the redacting path.
  status.Recovery = RecoverySnapshot{};
  actor.Attach(status);
  std::optional<CoreRuntime> core;
  if (auto* recovery = dynamic_cast<PathRecoveryController*>(&controller)) {
    TakePathRecovery(status, controller, *recovery);
    core = FetchCoreRuntimeForStatus(options);
    // Must come before OverlayRecovery: that turns "protected" into "blocked" for a failed
    // recovery, and this test requires "protected".
    if (RecoverySupersededByCore(status, core, options.CoreDNSInsideTUN)) {
      if (auto* retirer = dynamic_cast<PathRecoveryRetirer*>(&controller)) {
        // Lets the controller drop the recovery as well. One that cannot do so has it blanked in
        // this document only, and the next composition judges it again.
        retirer->RetireSupersededPathRecovery();
      }
      status.Recovery = RecoverySnapshot{};
    }
    OverlayRecovery(status);
  } else {
    core = FetchCoreRuntimeForStatus(options);
  }
  ApplyVersionFields(status, options);
  status.Core = core;
  if (options.TunnelWatch) options.TunnelWatch->Attach(status);
  AttachPublishedIntent(status, controller);
  // Last, since it reads the ProtectionState that the overlay may have changed and the Core block
  // set above.
  status.Display = DisplayState(status);
  return status;
}

Status StatusWithVersions(Controller& controller, StatusPublisher* publisher,
                          const LocalAPIOptions& options, DesiredActorRecord& actor) {
  Status status = controller.Status();
  ApplyVersionFields(status, options);
  AttachPublishedIntent(status, controller);
  actor.Attach(status);
  // The number is that of the publisher's document, not of this one. Current() may first run the
  // publisher's computation on this thread if its document is 3 s old.
  if (publisher != nullptr) status.StatusGeneration = publisher->Current().generation;
  return status;
}

}  // namespace trelm::guardian
