/*
 * Decodes the JSON text of a recovery record into a descriptor, refusing what it does not
 * recognise. The text is parsed into a tree, and each object, outer or nested, is checked for
 * unknown keys before its values are read. Reading settles shape and type only; whether the values
 * make sense is left to the validate functions. The public entry point replaces the detailed
 * errors with one metadata failure and then fills in the protocol for schema 0.
 */
#include "guardian/update/recovery_descriptor.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

// Any strings are accepted for kind and digest here; the descriptor's static check decides whether
// the fingerprint is valid.
base::Result<artifactFingerprint> FingerprintFrom(const base::json::Fields& fields, std::string_view key) {
  auto object = fields.Object(key, "artifactFingerprint");
  if (!object) return base::Fail(object.error());
  if (auto known = object->RefuseUnknown({"kind", "sha256"}); !known) return base::Fail(known.error());
  artifactFingerprint out;
  return base::json::Finished(
      base::json::FirstFailure({object->Read("kind", out.Kind), object->Read("sha256", out.SHA256)}), std::move(out));
}

// blockOnly and uplinkDev are not among the keys, so they keep their defaults in a decoded
// context, and a record that names either one is refused.
base::Result<BarrierContext> BarrierFrom(const base::json::Fields& fields) {
  auto object = fields.Object("barrier_context", "BarrierContext");
  if (!object) return base::Fail(object.error());
  if (auto known = object->RefuseUnknown({"Gateway", "ServerBypass", "BlockIPv6", "RouterMode"}); !known) {
    return base::Fail(known.error());
  }
  BarrierContext out;
  return base::json::Finished(
      base::json::FirstFailure({object->Read("Gateway", out.Gateway), object->Read("ServerBypass", out.ServerBypass),
                                object->Read("BlockIPv6", out.BlockIPv6), object->Read("RouterMode", out.RouterMode)}),
      std::move(out));
}

// Turns a fingerprint result into a plain status, so that nested objects can stand in the same
// failure list as simple fields. On failure the target keeps its old value.
base::Status Into(base::Result<artifactFingerprint> read, artifactFingerprint& out) {
  if (!read) return base::Fail(read.error());
  out = std::move(*read);
  return base::Ok();
}

base::Result<updateRecoveryDescriptor> Decode(std::string_view text) {
  nlohmann::json tree;
  // The size bound is repeated here because text can arrive from memory without passing the file
  // reader.
  auto parsed = base::json::Parse(text, {.refuse_duplicate_keys = true, .max_bytes = kMaxRecoveryDescriptorBytes});
  if (!parsed) return base::Fail(parsed.error());
  tree = std::move(*parsed);
  // Text such as "[]" is valid JSON and gets past the parser, so it has to be stopped here.
  if (!tree.is_object()) return base::Fail(base::Error("descriptor is not an object"));
  auto f = base::json::Fields::Of(tree, "updateRecoveryDescriptor");
  if (!f) return base::Fail(f.error());
  if (auto known = f->RefuseUnknown({"schema_version", "guardian_protocol", "transaction_id", "from_version",
                                     "to_version", "asset_digest", "cli_path", "app_path", "app_uid", "app_gid",
                                     "snapshot_path", "staging_path", "barrier_context", "runtime_root",
                                     "from_runtime_version", "to_runtime_version", "had_cli", "had_app", "old_cli",
                                     "new_cli", "old_app", "new_app"});
      !known) {
    return base::Fail(known.error());
  }
  updateRecoveryDescriptor d;
  auto barrier = BarrierFrom(*f);
  if (!barrier) return base::Fail(barrier.error());
  d.Barrier = std::move(*barrier);
  // The braces are evaluated in full, left to right, before FirstFailure runs, so a failed read
  // does not stop the later ones. Keys the writer leaves out when empty, such as
  // guardian_protocol, may be absent and leave the field at its default.
  return base::json::Finished(
      base::json::FirstFailure({f->Read("schema_version", d.SchemaVersion),
                                f->Read("guardian_protocol", d.GuardianProtocol),
                                f->Read("transaction_id", d.TransactionID), f->Read("from_version", d.FromVersion),
                                f->Read("to_version", d.ToVersion), f->Read("asset_digest", d.AssetDigest),
                                f->Read("cli_path", d.CLIPath), f->Read("app_path", d.AppPath),
                                f->Read("app_uid", d.AppUID), f->Read("app_gid", d.AppGID),
                                f->Read("snapshot_path", d.SnapshotPath), f->Read("staging_path", d.StagingPath),
                                f->Read("runtime_root", d.RuntimeRoot),
                                f->Read("from_runtime_version", d.FromRuntimeVersion),
                                f->Read("to_runtime_version", d.ToRuntimeVersion), f->Read("had_cli", d.HadCLI),
                                f->Read("had_app", d.HadApp), Into(FingerprintFrom(*f, "old_cli"), d.OldCLI),
                                Into(FingerprintFrom(*f, "new_cli"), d.NewCLI),
                                Into(FingerprintFrom(*f, "old_app"), d.OldApp),
                                Into(FingerprintFrom(*f, "new_app"), d.NewApp)}),
      std::move(d));
}

}  // namespace

base::Result<updateRecoveryDescriptor> decodeUpdateRecoveryDescriptor(std::string_view text) {
  auto decoded = Decode(text);
  if (!decoded) return base::Fail(updateError("update_recovery_metadata_failed"));
  // Schema 0 implies protocol 1, whatever the text says: a record with protocol 3 and no schema
  // key also comes out as 1. Without this, a schema 0 record lacking the key would fail the check
  // for a protocol above 0.
  if (decoded->SchemaVersion == 0) decoded->GuardianProtocol = 1;
  return decoded;
}

}  // namespace trelm::guardian
