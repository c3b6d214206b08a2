/*
 * Takes one sealed blob from opening to a recorded outcome, in applyFleetBlob. The member record
 * is loaded and the manifest opened and checked against it under the member mutex; a revocation
 * then ends in applyRevoked, while other manifests go on to ApplyAccepted with the process-wide
 * switch flag held. That path changes one in-memory record through the references in applyRun and
 * saves it at the points where the apply may end. WorkOutMove decides beforehand which versions
 * are acceptable, so that an address move whose switch failed can be tried again without reopening
 * other old versions.
 */
#include "guardian/fleet/manifest_apply.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/log.h"
#include "base/quote.h"
#include "config/digest.h"
#include "fleet/accept.h"
#include "fleet/seal.h"
#include "fleetfile/fleetfile.h"
#include "fleetfile/write_json.h"
#include "guardian/fleet/member_switch.h"
#include "guardian/match/running_server.h"
#include "guardian/servers/switch_flag.h"

namespace trelm::guardian {
namespace {

applyResult Final(std::string code) { return {.Code = std::move(code)}; }
applyResult Transient(std::string code) { return {.Code = std::move(code), .Transient = true}; }

// The failing step appears only in the log line; the caller gets the same transient code for each
// step, which leaves the version to be tried again.
applyResult ApplyFailed(std::string_view step, const base::Error& err) {
  base::Log("guardian_fleet_apply_failed step={} err={}", step, err.message());
  return Transient("fleet_apply_failed");
}

base::Status SaveState(const fleetApplyDeps& deps, const std::string& path, const memberState& state) {
  return deps.save ? deps.save(path, state) : saveMemberState(path, state);
}

// A record write whose failure does not change the result.
void SaveLogged(const fleetApplyDeps& deps, const std::string& path, const memberState& state) {
  if (auto saved = SaveState(deps, path, state); !saved) {
    base::Log("guardian_fleet_apply_failed step=member_state err={}", saved.error().message());
  }
}

// Where the record stands with a move whose switch failed.
struct moveState {
  bool revoked = false;
  // The manifest carries the skipped version itself, and the record holds the digest of the link
  // that was in use when its switch failed.
  bool retryMove = false;
  // An earlier retry saved its lowered record but did not finish: the link digest is gone, the
  // manifest digest remains, and this version is one above skipped_version.
  bool resumingMove = false;
  // Versions at or below this number are refused as stale by fleet::Accept.
  std::int64_t floor = 0;
};

moveState WorkOutMove(const memberState& s, const fleet::Manifest& m, const fleetApplyDeps& deps) {
  moveState v;
  v.revoked = m.revoked || fleet::RevokesDevice(m, s.device);
  // The hook's presence is enough here; whether the server is really down is asked in
  // ApplyAccepted, once the switch flag is held. A revocation is excluded, so it gets no lowered
  // floor from a skipped move.
  v.retryMove = !s.reapply && !v.revoked && m.version == s.skipped_version && s.applied_version < m.version &&
                !s.skipped_move_digest.empty() && static_cast<bool>(deps.retryMoveDown);
  v.resumingMove = !s.reapply && s.skipped_move_digest.empty() && !s.skipped_move_manifest.empty() &&
                   m.version == s.skipped_version + 1;
  v.floor = std::max(s.applied_version, s.skipped_version);
  // Lowering by one lets exactly the version at the floor through again. With applied 1 and
  // skipped 2, a retry of version 2 gets floor 1 and passes, while version 1 stays stale. Reapply
  // takes precedence over a retry, and a floor of 0 is left at 0.
  if (s.reapply) {
    if (v.floor > 0) --v.floor;
  } else if (v.retryMove) {
    --v.floor;
  }
  return v;
}

// Decides whether a failed switch leaves the new links in the configuration (true) or puts the old
// ones back (false).
bool KeepNew(const base::Context& ctx, const moveState& move, const currentPair& before, const currentPair& after,
             const fleetApplyDeps& deps) {
  // The interrupted attempt may have already written the new links, in which case before equals
  // after and there is no old pair to return to. If the old pair is still there, the new one is
  // kept only when the hook reports the old server down.
  if (move.resumingMove) {
    return before.ok && ((before.link == after.link && before.udp == after.udp) ||
                         (deps.retryMoveDown && deps.retryMoveDown(ctx, before)));
  }
  return move.retryMove || (deps.currentDown && deps.currentDown());
}

// Holds references only, so it must not outlive the applyFleetBlob call that owns the record and
// the manifest. Changes to state are visible to that whole call but reach the disk only through a
// save.
struct applyRun {
  const base::Context& ctx;
  const std::string& config_path;
  const std::string& state_path;
  const fleetApplyDeps& deps;
  memberState& state;
  const fleet::Manifest& manifest;
  const moveState& move;
};

// The switch step; a result when the apply ends here.
std::optional<applyResult> SwitchStep(const applyRun& run, const applyPlan& plan, const currentPair& before,
                                      const currentPair& after) {
  if (!after.ok || !run.deps.switchTo || !memberNeedsSwitch(run.ctx, run.config_path, plan, run.deps)) {
    return std::nullopt;
  }
  if (KeepNew(run.ctx, run.move, before, after, run.deps)) {
    // Passing the new pair as the one to fall back to means a failed switch does not bring back a
    // server that is down. The version is not marked as skipped, so the next pull can try it
    // again.
    const std::string outcome = memberSwitchTo(run.config_path, after, after, run.deps);
    if (outcome.empty()) return std::nullopt;
    run.state.last_error = outcome;
    SaveLogged(run.deps, run.state_path, run.state);
    base::Log("guardian_fleet_manifest_switch_deferred version={} outcome={} reason=current_server_down",
              run.manifest.version, outcome);
    return Transient(outcome);
  }
  const std::string outcome = memberSwitchTo(run.config_path, before, after, run.deps);
  if (outcome.empty()) return std::nullopt;
  // Raising skipped_version lifts the floor to this version: a later pull of it is stale unless it
  // qualifies as a retried move or a reapply is requested.
  run.state.skipped_version = run.manifest.version;
  run.state.last_error = outcome;
  run.state.skipped_move_digest.clear();
  run.state.skipped_move_manifest.clear();
  // Only a planned switch to a moved endpoint that ended in one of these two outcomes leaves the
  // digests that permit a retry. After "commit_failed", for example, both stay empty and the
  // version remains skipped.
  if (!plan.SwitchTo.empty() && serverEndpointMoved(before.link, after.link) &&
      (outcome == "arm_failed" || outcome == "rolled_back")) {
    run.state.skipped_move_digest = config::TransportDigest(before.link, before.udp);
    run.state.skipped_move_manifest = addressMoveManifestDigest(run.manifest);
  }
  SaveLogged(run.deps, run.state_path, run.state);
  base::Log("guardian_fleet_manifest_switch_failed version={} outcome={}", run.manifest.version, outcome);
  return Final(outcome);
}

// Everything after the acceptance checks, with the switch flag held.
applyResult ApplyAccepted(const applyRun& run) {
  memberState& state = run.state;
  const fleet::Manifest& manifest = run.manifest;
  // Must be read before the servers are written, because this is the pair a failed switch falls
  // back to and the one a retry is checked against.
  const currentPair before = readCurrentPair(run.config_path);
  // A retry goes ahead only if the configuration still uses the link whose switch failed and that
  // server is down now. Otherwise nothing has been written yet, and the record keeps its digests
  // for a later pull.
  if (run.move.retryMove && !(before.ok && config::TransportDigest(before.link, before.udp) == state.skipped_move_digest &&
                              run.deps.retryMoveDown(run.ctx, before))) {
    return Final("fleet_manifest_stale");
  }
  auto bytes = config::ReadFile(run.config_path);
  if (!bytes) return ApplyFailed("read_config", bytes.error());
  auto config = config::Parse(*bytes, run.config_path);
  if (!config) return ApplyFailed("parse_config", config.error());
  auto plan = planApply(*config, state, manifest);
  if (!plan) {
    base::Log("guardian_fleet_manifest_rejected reason=unusable version={}", manifest.version);
    return Final("fleet_manifest_unusable");
  }
  std::optional<bool> global;
  // Left unset when the configuration already holds the wanted value.
  if (manifest.rules.global != config->global) global = manifest.rules.global;
  // Saved before the configuration is touched, so that an interruption from here on is recognised
  // as a move to resume. For version 2 the record becomes skipped_version 1, no link digest, and
  // the manifest digest; the next pull of version 2 then meets 2 == 1 + 1.
  if (run.move.retryMove) {
    state.skipped_version = run.move.floor;
    state.skipped_move_digest.clear();
    state.skipped_move_manifest = addressMoveManifestDigest(manifest);
    if (auto saved = SaveState(run.deps, run.state_path, state); !saved) return ApplyFailed("member_state", saved.error());
  }
  if (auto written = setup::ApplyFleetServers(run.config_path, {.Adopt = plan->Servers, .Remove = plan->Remove,
                                                                .Global = global});
      !written) {
    return ApplyFailed("servers", written.error());
  }
  auto names = adoptedNames(run.config_path, plan->Servers, plan->ids);
  if (!names) return ApplyFailed("names", names.error());
  if (auto written = fleetfile::WriteJSONAtomic(fleetfile::SharedPolicyPath(run.config_path),
                                                fleet::ToJSON(manifest.rules), 0600);
      !written) {
    return ApplyFailed("shared_policy", written.error());
  }
  const bool reloaded = memberReloadCore(run.deps);
  // Without a reload hook the apply continues and the log reports core_reloaded=false; only a hook
  // that fails ends it here.
  if (run.deps.reload && !reloaded) return Transient("fleet_core_unreachable");
  // Set before the switch step so that the record saved on a failed switch already carries the
  // names now in use.
  state.names = *names;
  state.current_removed = plan->CurrentRemoved;
  const currentPair after = readCurrentPair(run.config_path);
  if (auto ended = SwitchStep(run, *plan, before, after)) return *ended;

  if (plan->GlobalChanged) {
    auto mode = run.deps.restart ? run.deps.restart(run.ctx) : base::Result<std::string>("next_start");
    if (!mode) {
      // The Core still routes by the old flag: the next pull restarts it again.
      base::Log("guardian_fleet_global_restart_failed err={}", mode.error().message());
      state.last_error = "settings_restart_failed";
      SaveLogged(run.deps, run.state_path, state);
      return Transient("settings_restart_failed");
    }
    // applied_version and applied_global are still the old ones in this record, so the same
    // manifest is accepted again on the next pull.
    if (*mode == "deferred") {
      state.last_error = "settings_restart_deferred";
      SaveLogged(run.deps, run.state_path, state);
      base::Log("guardian_fleet_global_deferred version={}", manifest.version);
      return Transient("settings_restart_deferred");
    }
    base::Log("guardian_fleet_global_applied global={} applied={}", manifest.rules.global, *mode);
  }
  // Reached only after the switch and restart steps have passed. skipped_version is left alone:
  // the floor takes the larger of the two, so an older skipped version no longer matters.
  state.applied_version = manifest.version;
  state.applied_global = manifest.rules.global;
  state.last_error.clear();
  state.reapply = false;
  state.skipped_move_digest.clear();
  state.skipped_move_manifest.clear();
  // If this save fails, the file still holds the earlier record and the transient result lets the
  // same version run again.
  if (auto saved = SaveState(run.deps, run.state_path, state); !saved) return ApplyFailed("member_state", saved.error());
  base::Log(
      "guardian_fleet_manifest_applied fleet_id={} version={} servers={} removed={} current_removed={} switched={} "
      "global_changed={} core_reloaded={}",
      state.fleet_id, manifest.version, state.names.size(), plan->Remove.size(), plan->CurrentRemoved,
      !plan->SwitchTo.empty(), plan->GlobalChanged, reloaded);
  return Final("");
}

}  // namespace

// A readable running digest overrides the plan in both directions: a planned switch is dropped if
// the Core already runs the configured transport, and an unplanned one is made if it runs another.
// The plan decides when the digest is missing or empty, or the configuration cannot be read or
// parsed, names no server or has several transports.
bool memberNeedsSwitch(const base::Context& ctx, const std::string& config_path, const applyPlan& plan,
                       const fleetApplyDeps& deps) {
  const bool by_plan = !plan.SwitchTo.empty();
  std::optional<std::string> running = deps.running ? deps.running(ctx) : std::nullopt;
  if (!running || running->empty()) return by_plan;
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return by_plan;
  auto config = config::Parse(*bytes, config_path);
  if (!config || base::TrimSpace(config->server).empty() || config->transports.size() > 1) return by_plan;
  // As the server list tells the running server: the UDP link is part of the transport only
  // in UDP mode "proxy".
  const std::string_view udp = config->udp.mode == "proxy" ? std::string_view(config->udp.transport) : "";
  return !MatchesPrimaryTransport(config->server, udp, *running);
}

// Clearing the issue time gives a manifest issued again with the same content the same digest, so
// a retry can tell it from one with changed content under the same version number.
std::string addressMoveManifestDigest(const fleet::Manifest& manifest) {
  fleet::Manifest copy = manifest;
  copy.issued_at = 0;
  return base::Sha256Hex(fleet::EncodeManifest(copy));
}

applyResult applyRevoked(const std::string& config_path, memberState state, const fleet::Manifest& manifest,
                         const fleetApplyDeps& deps) {
  std::error_code failed;
  // Removing a file that does not exist is not an error, so a repeat after a failed save gets past
  // this step. The file goes first because a record saved as revoked makes applyFleetBlob refuse
  // later blobs, and the removal would then not be tried again.
  std::filesystem::remove(fleetfile::SharedPolicyPath(config_path), failed);
  if (failed) {
    base::Log("guardian_fleet_apply_failed step=drop_shared_policy err={}", failed.message());
    return Transient("fleet_apply_failed");
  }
  // The result is only logged; an unreachable Core does not hold up the revocation.
  const bool reloaded = memberReloadCore(deps);
  state.revoked = true;
  state.applied_version = manifest.version;
  state.last_error.clear();
  if (auto saved = SaveState(deps, memberStatePath(config_path), state); !saved) {
    return ApplyFailed("member_state", saved.error());
  }
  base::Log("guardian_fleet_member_revoked fleet_id={} member={} version={} core_reloaded={}", state.fleet_id,
            base::Quote(state.member), manifest.version, reloaded);
  return {.Code = "", .Transient = false, .Revoked = true};
}

applyResult applyFleetBlob(const base::Context& ctx, const std::string& config_path, const std::string& blob,
                           const fleetApplyDeps& deps) {
  // Held from loading the record to the last save, so that two applies cannot work from the same
  // old record and overwrite each other's outcome.
  std::lock_guard hold(fleetMemberMu());
  const std::string state_path = memberStatePath(config_path);
  auto loaded = loadMemberState(state_path);
  if (!loaded || !loaded->exists || loaded->state.revoked) return Final("fleet_not_a_member");
  memberState state = std::move(loaded->state);
  auto manifest = fleet::Open(state.sign_pub, blob, state.key);
  if (!manifest) {
    base::Log("guardian_fleet_manifest_rejected reason=open fleet_id={}", state.fleet_id);
    return Final("fleet_manifest_untrusted");
  }
  // A blob that opens with this member's key must also name this member.
  if (manifest->member != state.member) {
    base::Log("guardian_fleet_manifest_rejected reason=other_member fleet_id={}", state.fleet_id);
    return Final("fleet_manifest_untrusted");
  }
  const moveState move = WorkOutMove(state, *manifest, deps);
  if (auto accepted = fleet::Accept(*manifest, state.fleet_id, move.floor); !accepted) {
    if (base::Is(accepted.error(), fleet::ErrOtherFleet)) {
      base::Log("guardian_fleet_manifest_rejected reason=other_fleet fleet_id={}", state.fleet_id);
      return Final("fleet_manifest_untrusted");
    }
    return Final("fleet_manifest_stale");
  }
  // Comes after Accept, so a revocation that is not newer than the floor is stale like any other
  // manifest. It also comes before the switch flag is taken, so a switch in flight does not delay
  // it.
  if (move.revoked) return applyRevoked(config_path, std::move(state), *manifest, deps);
  // The lowered floor is meant for the content that was skipped; another manifest under the same
  // version number is refused.
  if ((move.retryMove || move.resumingMove) && !state.skipped_move_manifest.empty() &&
      addressMoveManifestDigest(*manifest) != state.skipped_move_manifest) {
    return Final("fleet_manifest_stale");
  }
  // TryTake gives up at once when another switch holds the flag. Nothing has been written by then,
  // and the token stays held until ApplyAccepted returns.
  SwitchToken token = ProcessSwitchInFlight().TryTake();
  if (!token.held()) return Transient("servers_switch_busy");
  return ApplyAccepted({.ctx = ctx, .config_path = config_path, .state_path = state_path, .deps = deps,
                        .state = state, .manifest = *manifest, .move = move});
}

}  // namespace trelm::guardian
