/*
 * Turns an enrollment code into a membership. The code is decoded, its manifest opened and the two
 * compared before any lock is taken. Under the member lock the stored record then decides: refuse,
 * take over only a new device credential, answer from the record because a newer manifest is
 * applied, or join in full. The full join also holds the switch flag; it writes the servers and
 * the shared rules, reloads the Core, moves the tunnel if needed and saves the record last.
 */
#include "guardian/fleet/member_join.h"

#include <algorithm>
#include <variant>

#include "base/log.h"
#include "base/quote.h"
#include "fleet/seal.h"
#include "fleetfile/fleetfile.h"
#include "fleetfile/write_json.h"
#include "guardian/fleet/member_switch.h"
#include "guardian/servers/switch_flag.h"
#include "trelmlink/enrollment.h"

namespace trelm::guardian {
namespace {

constexpr std::size_t kSignPubSize = 32;

fleet::Credential FromEnroll(const trelmlink::EnrollCredential& cred) {
  return {.uuid = cred.uuid, .hy2_password = cred.hy2_password};
}

// The names the record holds for the manifest's servers, in manifest order.
std::vector<std::string> RecordedNames(const memberState& state, const fleet::Manifest& manifest) {
  std::vector<std::string> names;
  // An id the record does not know is skipped, so the answer may be shorter than the manifest:
  // with Tokyo and Osaka recorded, a third server adds no name.
  for (const fleet::Server& server : manifest.servers) {
    if (auto at = state.names.find(server.id); at != state.names.end()) names.push_back(at->second);
  }
  return names;
}

// For the answers that adopt nothing: the names come from the record and no switch outcome is set.
fleetReply MemberAnswer(const std::string& config_path, const memberState& state, const fleet::Manifest& manifest) {
  guardianapi::FleetResponse view = memberView(config_path, state);
  view.MemberServers = RecordedNames(state, manifest);
  return fleetOK(view);
}

// What the code checks before anything is locked: the record, its keys and its manifest.
struct checkedCode {
  trelmlink::Enrollment code;
  fleet::Manifest manifest;
};

// Returns the opened code or a finished refusal that is already logged. Key lengths are checked
// before Open uses the keys, and the manifest's fields are read only once it has opened.
std::variant<checkedCode, fleetReply> CheckCode(const std::string& text) {
  auto code = trelmlink::DecodeEnrollment(text);
  if (!code) return fleetJoinRefused(400, "fleet_not_a_code", "decode");
  if (code->member_key.size() != fleet::kMemberKeySize || code->sign_pub.size() != kSignPubSize ||
      code->fleet_id.empty()) {
    return fleetJoinRefused(400, "fleet_code_untrusted", "keys");
  }
  auto manifest = fleet::Open(code->sign_pub, code->manifest, code->member_key);
  if (!manifest) {
    // The caller gets the same answer for all three; only the log tells them apart.
    const char* reason = base::Is(manifest.error(), fleet::ErrWrongKey)       ? "wrong_key"
                         : base::Is(manifest.error(), fleet::ErrBadSignature) ? "bad_signature"
                                                                               : "open";
    return fleetJoinRefused(400, "fleet_code_untrusted", reason);
  }
  // Opening shows that the manifest fits the keys in the code, not that it is for the fleet and
  // member the code names. A revoked or empty manifest has nothing to adopt.
  if (manifest->fleet_id != code->fleet_id || manifest->member != code->member || manifest->revoked ||
      manifest->servers.empty()) {
    return fleetJoinRefused(400, "fleet_code_untrusted", "manifest_mismatch");
  }
  return checkedCode{.code = std::move(*code), .manifest = std::move(*manifest)};
}

// Both parts are needed; with only one of them the code counts as carrying the shared credential.
bool HasDeviceCredential(const trelmlink::Enrollment& code) { return code.device_cred && !code.device.empty(); }

// Steps of a full join once both locks are held.
fleetReply FullJoin(const std::string& config_path, const fleetMemberDeps& deps, const checkedCode& checked,
                    const std::optional<memberState>& stored) {
  const trelmlink::Enrollment& code = checked.code;
  // Built from the code rather than from the stored record, so whatever is not set below returns
  // to its default, an earlier reapply mark included.
  memberState next{.fleet_id = code.fleet_id, .admin = code.admin, .sign_pub = code.sign_pub,
                   .key = code.member_key, .member = code.member};
  if (HasDeviceCredential(code)) {
    next.cred = FromEnroll(*code.device_cred);
    next.device = code.device;
    next.cred_id = code.device;
  } else {
    next.cred = FromEnroll(code.cred);
    // A repeated join keeps the Mac's device id. cred_id stays empty, which marks the credential
    // as the shared one.
    if (stored) next.device = stored->device;
  }
  // Has to succeed before the first write, so that unusable links leave the configuration
  // untouched.
  auto adoption = memberAdoption(next.cred, checked.manifest);
  if (!adoption) return fleetJoinRefused(400, "fleet_code_unusable", "links");
  // Both values describe the configuration before adoption, so they are read ahead of
  // ApplyFleetServers. The pair lets the switch step see whether the link in use changed; without
  // a configuration applied_global stays unset.
  const currentPair before = readCurrentPair(config_path);
  next.applied_global = configGlobal(config_path);
  if (auto merged = setup::ApplyFleetServers(config_path, {.Adopt = adoption->servers, .Remove = {}, .Global = {}});
      !merged) {
    return fleetFailed("join", merged.error());
  }
  auto names = adoptedNames(config_path, adoption->servers, adoption->ids);
  if (!names) return fleetFailed("join", names.error());
  // The rules have to be on disk before the reload below, which is when the Core is asked to take
  // them up.
  if (auto written =
          fleetfile::WriteJSONAtomic(fleetfile::SharedPolicyPath(config_path), fleet::ToJSON(checked.manifest.rules), 0600);
      !written) {
    return fleetFailed("join", written.error());
  }
  // A failed reload does not end the join; the result goes to the switch step and the log.
  const bool reloaded = memberReloadCore(deps);
  const std::string outcome = memberSwitchIfNeeded(config_path, before, reloaded, deps);
  // The applied version must not go down. Callers get here only with a version at least as high as
  // the stored one: stored 2 and manifest 2 give 2.
  next.applied_version = std::max(stored ? stored->applied_version : 0, checked.manifest.version);
  next.names = *names;
  // A failed switch is recorded and reported, but the join still succeeds.
  next.last_error = outcome;
  // Reached without a device on a first join with a shared credential. If no id can be made, it
  // stays empty and the join goes on.
  if (next.device.empty()) next.device = fleet::NewDeviceID().value_or("");
  if (auto saved = saveMemberState(memberStatePath(config_path), next); !saved) {
    return fleetFailed("join", saved.error());
  }
  base::Log("guardian_fleet_joined fleet_id={} member={} servers={} core_reloaded={} switch_outcome={}", next.fleet_id,
            base::Quote(next.member), next.names.size(), reloaded, base::Quote(outcome));
  guardianapi::FleetResponse view = memberView(config_path, next);
  // Adoption order, with the default first, unlike MemberAnswer. at() throws for an unknown id, so
  // adoptedNames must have named every adopted server.
  for (const std::string& id : adoption->ids) view.MemberServers.push_back(next.names.at(id));
  view.SwitchOutcome = outcome;
  return fleetOK(view);
}

}  // namespace

fleetReply fleetJoinRefused(int status, std::string_view code, std::string_view reason) {
  base::Log("guardian_fleet_join_refused code={} reason={}", code, reason);
  return fleetCodeReply(status, code);
}

fleetReply fleetJoin(const std::string& config_path, const fleetMemberDeps& deps,
                     const guardianapi::FleetRequest& request) {
  auto checked = CheckCode(request.Code);
  if (auto* refused = std::get_if<fleetReply>(&checked)) return std::move(*refused);
  const checkedCode& ok = std::get<checkedCode>(checked);
  const trelmlink::Enrollment& code = ok.code;

  // Does not wait: a second action is told at once that the fleet is busy. The lock is taken
  // before the record is loaded, so that reading, deciding and saving are one step.
  std::unique_lock hold(fleetMemberMu(), std::try_to_lock);
  if (!hold.owns_lock()) return fleetMemberBusy(config_path, "join");
  const std::string path = memberStatePath(config_path);
  auto loaded = loadMemberState(path);
  if (!loaded) return fleetFailed(request.Action, loaded.error());
  std::optional<memberState> stored;
  if (loaded->exists) stored = loaded->state;
  // The record ties this Mac to one fleet and one signing key. A code for the same fleet under
  // another key is refused although its manifest opened with that key.
  if (stored && stored->fleet_id != code.fleet_id) return fleetJoinRefused(409, "fleet_already_member", "other_fleet");
  if (stored && stored->sign_pub != code.sign_pub) {
    return fleetJoinRefused(400, "fleet_code_untrusted", "other_signing_key");
  }
  // Strictly older: with version 2 applied, a code with 2 runs the full join again and a code with
  // 1 does not.
  const bool behind = stored && ok.manifest.version < stored->applied_version;
  // Compares cred_id, not device, because a member on the shared credential has a device id too.
  // The older manifest is not adopted and the applied version stays; reapply leaves rewriting the
  // links to the next apply.
  if (behind && HasDeviceCredential(code) && code.device != stored->cred_id) {
    memberState next = *stored;
    next.cred = FromEnroll(*code.device_cred);
    next.device = code.device;
    next.cred_id = code.device;
    next.reapply = true;
    if (auto saved = saveMemberState(path, next); !saved) return fleetFailed(request.Action, saved.error());
    base::Log("guardian_fleet_join_device_credential fleet_id={} member={} device={} applied={}", next.fleet_id,
              base::Quote(next.member), next.device, next.applied_version);
    return MemberAnswer(config_path, next, ok.manifest);
  }
  if (behind) {
    base::Log("guardian_fleet_join_already fleet_id={} member={} applied={}", stored->fleet_id,
              base::Quote(stored->member), stored->applied_version);
    return MemberAnswer(config_path, *stored, ok.manifest);
  }
  // Needed only by the full join, the one path here that changes the configuration and may switch.
  // The token is held until FullJoin returns.
  SwitchToken token = ProcessSwitchInFlight().TryTake();
  if (!token.held()) return fleetJoinRefused(409, "servers_switch_busy", "switch_in_flight");
  return FullJoin(config_path, deps, ok, stored);
}

}  // namespace trelm::guardian
