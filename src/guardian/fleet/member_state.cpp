/*
 * Converts a member's record between memberState and the JSON in "member.json". memberStateJSON
 * builds the value that is written, and loadMemberState reads the file, decodes it through
 * ReadState and then checks the fleet id and key lengths. The two directions list the fields
 * separately, so a new field has to be added to both under the same key or it is lost on the next
 * save.
 */
#include "guardian/fleet/member_state.h"

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "base/system_error.h"
#include "fleet/keys.h"
#include "fleetfile/fleetfile.h"
#include "guardian/fleet/record_fields.h"

namespace trelm::guardian {
namespace {

namespace json = base::json;
using json::Fields;
using json::Object;
using json::Value;

constexpr std::size_t kSignPubSize = 32;

// The braced list runs the reads in order, each filling its field of s, before FirstFailure picks
// the first error. A key that memberStateJSON left out keeps the field's default value.
base::Result<memberState> ReadState(const Fields& f) {
  memberState s;
  return json::Finished(
      json::FirstFailure({f.Read("fleet_id", s.fleet_id), f.Read("admin", s.admin),
                          ReadBase64Member(f, "sign_pub", s.sign_pub), ReadBase64Member(f, "key", s.key),
                          f.Read("member", s.member), ReadCredentialMember(f, s.cred),
                          f.Read("applied_version", s.applied_version), f.Read("names", s.names),
                          f.Read("current_removed", s.current_removed), f.Read("last_error", s.last_error),
                          f.Read("applied_global", s.applied_global), f.Read("skipped_version", s.skipped_version),
                          f.Read("skipped_move_digest", s.skipped_move_digest),
                          f.Read("skipped_move_manifest", s.skipped_move_manifest), f.Read("revoked", s.revoked),
                          f.Read("device", s.device), f.Read("cred_id", s.cred_id), f.Read("reapply", s.reapply),
                          f.Read("last_rejected", s.last_rejected)}),
      std::move(s));
}

}  // namespace

std::string memberStatePath(std::string_view config_path) {
  return (std::filesystem::path(fleetfile::Dir(config_path)) / "member.json").string();
}

Value memberStateJSON(const memberState& s) {
  Object names = json::Map();
  // The map iterates in id order, so the same names give the same output whatever order they were
  // added in.
  for (const auto& [id, name] : s.names) names.Add(id, name);
  Object out;
  // The order of these calls is the order of keys in the file. The keys are raw bytes, which JSON
  // strings cannot hold as they are, hence the base64.
  out.Add("fleet_id", s.fleet_id)
      .Add("admin", s.admin)
      .Add("sign_pub", base::kBase64Std.Encode(s.sign_pub))
      .Add("key", base::kBase64Std.Encode(s.key))
      .Add("member", s.member)
      .Add("cred", Object().Add("uuid", s.cred.uuid).AddOmitEmpty("hy2_password", s.cred.hy2_password))
      .Add("applied_version", s.applied_version)
      .Add("names", std::move(names))
      .AddOmitEmpty("current_removed", s.current_removed)
      .AddOmitEmpty("last_error", s.last_error);
  // Written whenever it has a value, even false. Omitting it as empty would make "applied as
  // false" read back as "not applied yet".
  if (s.applied_global) out.Add("applied_global", *s.applied_global);
  out.AddOmitEmpty("skipped_version", s.skipped_version)
      .AddOmitEmpty("skipped_move_digest", s.skipped_move_digest)
      .AddOmitEmpty("skipped_move_manifest", s.skipped_move_manifest)
      .AddOmitEmpty("revoked", s.revoked)
      .AddOmitEmpty("device", s.device)
      .AddOmitEmpty("cred_id", s.cred_id)
      .AddOmitEmpty("reapply", s.reapply)
      .AddOmitEmpty("last_rejected", s.last_rejected);
  return out;
}

base::Result<loadedMemberState> loadMemberState(const std::string& path) {
  auto bytes = base::ReadFileLimited(path, fleetfile::kMaxRecordBytes);
  if (!bytes) {
    // Only a missing file means "not a member". Other read failures, such as denied permission,
    // stay errors, so they are not mistaken for having no fleet.
    if (base::IsErrno(bytes.error(), ENOENT)) return loadedMemberState{};
    return base::Fail(bytes.error());
  }
  nlohmann::json tree;
  auto fields = json::ParseFields(*bytes, "memberState", tree);
  if (!fields) return base::Fail(errMemberStateNotJSON);
  auto state = ReadState(*fields);
  if (!state) return base::Fail(errMemberStateNotJSON);
  // Lengths are checked after base64 decoding: a key of 31 bytes decodes without trouble and is
  // caught here. Other fields, such as an empty admin or member, are let through.
  if (state->fleet_id.empty() || state->key.size() != fleet::kMemberKeySize || state->sign_pub.size() != kSignPubSize) {
    return base::Fail(errMemberStateIncomplete);
  }
  return loadedMemberState{.state = std::move(*state), .exists = true};
}

}  // namespace trelm::guardian
