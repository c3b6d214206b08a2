/*
 * Decides what the menu shows from one round of observations, and which icon goes with it.
 * resolveMenuState starts from an unreadable status and the incoming recovery snapshot, then
 * passes the result to a helper for an absent or an answering Guardian, which overwrites parts of
 * it. In resolveFromStatus the first matching condition wins, so the order of its checks is their
 * priority. menuIconState is applied to a state and a snapshot separately and has its own order of
 * precedence.
 */
#include "core/state/menu_state.h"

#include "core/state/recovery_presentation.h"
#include "core/state/update_phase.h"

namespace trelm::menu {
namespace {

// Keeps a snapshot only while its recovery is not over and good.
std::optional<RecoverySnapshot> unlessDone(const std::optional<RecoverySnapshot>& snapshot) {
  if (snapshot && recoveryPresentation(*snapshot).tone == RecoveryTone::done) return std::nullopt;
  return snapshot;
}

// Leaves the recovery snapshot as it came in; only the state is replaced, according to what
// stoppedDiagnosis makes of the evidence.
void resolveFromUnavailable(const StoppedEvidence& evidence, MenuStateResolution& out,
                            const MenuStateInput& input) {
  const auto diagnosis = stoppedDiagnosis(evidence);
  if (std::holds_alternative<StoppedDiagnosis::NotSetUp>(diagnosis.value)) {
    out.state = {TrelmState::SetupNeeded{"Run sudo trelm setup <client-link>"}};
  } else if (const auto* advice = std::get_if<StoppedDiagnosis::Advice>(&diagnosis.value)) {
    out.state = {TrelmState::Warning{advice->text, input.runtimeVersion}};
  } else {
    out.state = {TrelmState::Off{OffOrigin::serviceStopped}};
  }
}

void resolveFromStatus(const GuardianStatus& status, MenuStateResolution& out,
                       const MenuStateInput& input) {
  out.maintenanceReport = status;
  // An update in progress outranks everything else in the status. Returning here also leaves the
  // outdated runtime notice and the repair versions unset.
  if (auto banner = updatingBanner(status.phase)) {
    out.state = {TrelmState::Warning{*banner, input.runtimeVersion}};
    out.recoverySnapshot.reset();
    return;
  }
  out.outdatedRuntime = outdatedRuntimeNotice(status.capabilities);
  // The version the status reports is preferred; a missing or empty one falls back to the input's
  // runtime version.
  const std::optional<std::string> version =
      status.coreVersion && !status.coreVersion->empty() ? status.coreVersion
                                                         : input.runtimeVersion;
  // Tested before the protection verdict, so a needed repair is shown even when protection is off
  // or has a problem.
  if (repairActionNeeded(input.bundleVersion, input.runtimeVersion, status.coreVersion,
                         status.phase)) {
    out.repairVersions = RepairVersions{input.bundleVersion, input.runtimeVersion,
                                        status.coreVersion};
    out.state = {TrelmState::Warning{"Repair Required", version}};
    out.recoverySnapshot.reset();
    return;
  }
  const auto verdict = menuProtectionVerdict(status);
  const bool stopped =
      status.protectionState == "needs_attention" || status.protectionState == "blocked";
  if (std::holds_alternative<MenuProtectionVerdict::ProtectionOff>(verdict.value)) {
    out.state = {TrelmState::Off{OffOrigin::guardianResponding}};
    out.recoverySnapshot.reset();
    return;
  }
  const auto* problem = std::get_if<MenuProtectionVerdict::Problem>(&verdict.value);
  // A problem in a stopped state drops the recovery altogether; a problem in other states goes on
  // and may keep one that is still running or failed.
  if (problem && stopped) {
    out.state = {TrelmState::Warning{problem->text, version}};
    out.recoverySnapshot.reset();
    return;
  }
  // During a reconnect the incoming snapshot is kept, because the status's own recovery would
  // otherwise replace it on each call. Without one, the status decides, and a stopped state shows
  // no recovery.
  if (!input.reconnectInFlight) {
    out.recoverySnapshot =
        stopped ? std::nullopt : visibleStatusRecovery(status.recovery);
  }
  if (problem) {
    // A recovery that ended well would contradict the warning beside it, so it is dropped; other
    // tones stay.
    out.recoverySnapshot = unlessDone(out.recoverySnapshot);
    out.state = {TrelmState::Warning{problem->text, version}};
    return;
  }
  const auto dns = dnsPresentation(status.dnsState, status.dnsManaged, status.dnsService,
                                   status.dnsServers.value_or(std::vector<std::string>{}));
  // Connected requires that DNS is handled as well; otherwise even a status without a problem ends
  // as a warning. A finished recovery is not dropped on this path.
  if (dns.handled) {
    out.state = {TrelmState::Connected{status, version.value_or("unknown"), dns.line}};
    return;
  }
  out.recoverySnapshot = unlessDone(out.recoverySnapshot);
  out.state = {TrelmState::Warning{dns.explanation.value_or("DNS status unavailable"), version}};
}

}  // namespace

MenuStateResolution resolveMenuState(const MenuStateInput& input) {
  // This first state is what remains when the observation is neither unavailable nor a status.
  MenuStateResolution out{
      .state = {TrelmState::Warning{"Status unreadable", input.runtimeVersion}},
      .recoverySnapshot = input.recoverySnapshot,
  };
  // Without a usable command line tool the Guardian observation is not looked at, and the incoming
  // snapshot passes through unchanged.
  if (!input.cliUsable) {
    out.state = {TrelmState::NotInstalled{input.bundleVersion}};
    return out;
  }
  const auto& observation = input.guardian.value;
  if (const auto* unavailable = std::get_if<MenuGuardianObservation::Unavailable>(&observation)) {
    resolveFromUnavailable(unavailable->evidence, out, input);
  } else if (const auto* answered = std::get_if<MenuGuardianObservation::Status>(&observation)) {
    resolveFromStatus(answered->status, out, input);
  } else {
    out.recoverySnapshot.reset();
  }
  return out;
}

MenuIconState menuIconState(const TrelmState& state, bool toggleInFlight,
                            const std::optional<RecoverySnapshot>& recoverySnapshot,
                            std::int64_t anomalyCount) {
  // A toggle in flight outranks the recovery, and a running or failed recovery outranks the state:
  // a connected menu with a failed recovery shows impaired. A recovery with another tone, such as
  // done, falls through to the state.
  if (toggleInFlight) return MenuIconState::busy;
  if (recoverySnapshot) {
    const auto tone = recoveryPresentation(*recoverySnapshot).tone;
    if (tone == RecoveryTone::inProgress) return MenuIconState::busy;
    if (tone == RecoveryTone::failed) return MenuIconState::impaired;
  }
  if (state.is<TrelmState::Connected>()) {
    // Anomalies matter only while connected; one is enough to turn healthy into impaired.
    return anomalyCount > 0 ? MenuIconState::impaired : MenuIconState::healthy;
  }
  if (state.is<TrelmState::Warning>() || state.is<TrelmState::UpdateNeeded>()) {
    return MenuIconState::impaired;
  }
  // States not named above, such as Off or SetupNeeded, end here.
  return MenuIconState::inactive;
}

}  // namespace trelm::menu
