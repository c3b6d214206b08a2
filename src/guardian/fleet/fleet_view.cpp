/*
 * Turns the administrator's record into what leaves it: a view without keys or credentials, single
 * credentials, and enrollment codes. A code is built by copying the record down to one member,
 * building that member's manifest from the copy, sealing it with the fleet's signing key and the
 * member's key, and encoding it together with the credentials. The functions take the record by
 * const reference and change only copies, so the caller handles loading and locking.
 */
#include "guardian/fleet/fleet_view.h"

#include "fleet/seal.h"
#include "guardian/fleet/manifests.h"
#include "trelmlink/enrollment.h"

namespace trelm::guardian {
namespace {

guardianapi::FleetSlot SlotView(const adminSlot& slot) {
  return {.Device = slot.id, .State = slot.state, .Name = slot.name, .Ready = slot.ready, .IssuedAt = slot.issued_at};
}

guardianapi::FleetMember MemberView(const adminMember& member) {
  guardianapi::FleetMember view{.Name = member.name, .Ready = member.ready, .Revoked = member.revoked};
  for (const adminSlot& slot : member.slots) view.Slots.push_back(SlotView(slot));
  return view;
}

// The record as the code's manifest sees it: this member alone, or for a device code a member
// whose only active credential is the issued slot.
adminState OneMemberCopy(const adminState& state, const adminMember& member, const adminSlot* slot) {
  adminState copy = state;
  adminMember only = member;
  if (slot != nullptr) {
    // A device code must not depend on the shared credential, so the copy drops the member's
    // readiness and retires that credential, leaving the slot as the only way in.
    only.ready.clear();
    only.shared_retired = true;
    adminSlot issued = *slot;
    // Set whatever state the slot has on record, so the manifest is built as for a freshly issued
    // one.
    issued.state = "issued";
    only.slots = {issued};
  }
  copy.members = {only};
  return copy;
}

trelmlink::EnrollCredential Enroll(const fleet::Credential& cred) {
  return {.uuid = cred.uuid, .hy2_password = cred.hy2_password};
}

}  // namespace

guardianapi::FleetResponse fleetView(const adminState& state) {
  guardianapi::FleetResponse view{.Initialized = true,
                                  .FleetID = state.fleet_id,
                                  .Admin = state.admin,
                                  .PublicKey = adminPublicKey(state),
                                  .Version = state.version,
                                  .Self = state.self};
  for (const adminServer& server : state.servers) {
    view.Servers.push_back({.ID = server.id, .Name = server.name, .SSH = server.ssh});
  }
  for (const adminMember& member : state.members) view.Members.push_back(MemberView(member));
  return view;
}

base::Result<std::string> enrollmentCode(const config::Config& config, const adminSlot* slot, std::int64_t now,
                                         const adminState& state, const adminMember& member) {
  auto manifests = buildManifestsAt(config, 0, now, OneMemberCopy(state, member, slot));
  if (!manifests) return base::Fail(manifests.error());
  auto found = manifests->find(member.name);
  // A member with no manifest, or one listing no servers, yields an empty string as a success;
  // callers must test for it before handing out a code.
  if (found == manifests->end() || found->second.servers.empty()) return std::string();
  fleet::Manifest manifest = std::move(found->second);
  // The shared rules reach a member only through the manifests it pulls.
  manifest.rules = fleet::Rules{};
  // Checked before sealing, so a damaged record gives a clear error instead of reaching Seal with
  // a key of the wrong length.
  if (member.key.size() != fleet::kMemberKeySize) return base::Fail(base::Error("the member key is malformed"));
  auto sealed = fleet::Seal(state.sign_priv, manifest, member.key);
  if (!sealed) return base::Fail(sealed.error());
  trelmlink::Enrollment enrollment{.fleet_id = state.fleet_id,
                                   .admin = state.admin,
                                   .sign_pub = adminPublicKey(state),
                                   .member_key = member.key,
                                   .member = member.name,
                                   .cred = Enroll(member.cred),
                                   .manifest = std::move(*sealed)};
  // For a device code the slot's credential replaces the member's in cred and is repeated in
  // device_cred, so the shared credential never travels in it. Without a slot, device and
  // device_cred keep their defaults.
  if (slot != nullptr) {
    enrollment.cred = Enroll(slot->cred);
    enrollment.device = slot->id;
    enrollment.device_cred = Enroll(slot->cred);
  }
  return trelmlink::EncodeEnrollment(enrollment);
}

guardianapi::FleetCredential sharedCredential(const adminMember& member) {
  return {.Member = member.name, .UUID = member.cred.uuid, .HY2Password = member.cred.hy2_password};
}

guardianapi::FleetCredential slotCredential(const adminMember& member, const adminSlot& slot) {
  return {.Member = member.name, .Device = slot.id, .UUID = slot.cred.uuid, .HY2Password = slot.cred.hy2_password};
}

}  // namespace trelm::guardian
