/*
 * Turns an update request into a recovery record, checks such records, and moves them between
 * memory and a private JSON file. The builder fills in identity, paths and fingerprints and runs
 * the static checks; the barrier and any runtime fields are added to its result before the full
 * check and the write. Neither writing nor reading judges the values, so a record from disk must
 * be validated against the current Paths before it is acted on.
 */
#include "guardian/update/recovery_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/defer.h"
#include "guardian/store/atomic_write.h"
#include "guardian/update/guardian_owned.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

base::Error Metadata() { return updateError("update_recovery_metadata_failed"); }

bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first character must be a letter or digit, so "../tx" and "-1" fail at once. Neither caller
// allows a slash, so a text that passes stays a single path component when joined to a folder.
bool Pattern(std::string_view text, std::string_view extra) {
  if (text.empty() || text.size() > 128 || !Alnum(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [extra](char c) { return Alnum(c) || extra.find(c) != std::string_view::npos; });
}
bool TransactionID(std::string_view text) { return Pattern(text, "._-"); }
bool Version(std::string_view text) { return Pattern(text, "._+-"); }

bool HexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string Join(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

std::string Folder(std::string_view path) { return std::filesystem::path(path).parent_path().string(); }
std::string Last(std::string_view path) { return std::filesystem::path(path).filename().string(); }

// The three runtime fields go together: all empty passes, as in a fresh template, while a root
// with one version left out fails.
bool RuntimeFields(const updateRecoveryDescriptor& d, bool system) {
  if (d.RuntimeRoot.empty() && d.FromRuntimeVersion.empty() && d.ToRuntimeVersion.empty()) return true;
  if (d.RuntimeRoot.empty() || !Version(d.FromRuntimeVersion) || !Version(d.ToRuntimeVersion)) return false;
  return !system || d.RuntimeRoot == kSystemRuntimeRoot;
}

// The new artifacts need valid fingerprints in every case; an old one is looked at only when its
// Had flag is set, so HadCLI false passes with an empty OldCLI.
bool Fingerprints(const updateRecoveryDescriptor& d) {
  return d.NewCLI.valid() && d.NewApp.valid() && (!d.HadCLI || d.OldCLI.valid()) && (!d.HadApp || d.OldApp.valid());
}

base::Result<std::string> ReadPrivate(const std::string& path) {
  if (!requirePrivateOwnedDirectory(Folder(path))) return base::Fail(Metadata());
  struct stat named{};
  // lstat reports a link as a link, which is not a regular file and so is refused. The mask 077
  // refuses any group or other permission: 0644 leaves 044, 0600 leaves 0.
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || (named.st_mode & 077) != 0 ||
      named.st_size > static_cast<off_t>(kMaxRecoveryDescriptorBytes) || !ownedByGuardian(named)) {
    return base::Fail(Metadata());
  }
  // The name may point elsewhere since lstat: O_NOFOLLOW refuses a link put in its place, and
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(Metadata());
  base::Defer closed([fd] { ::close(fd); });
  struct stat opened{};
  // The same device and inode mean that the type, mode and owner checked above belong to the file
  // now open.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return base::Fail(Metadata());
  }
  // One byte past the bound, so a file grown since its status still fails.
  std::string text(kMaxRecoveryDescriptorBytes + 1, '\0');
  std::size_t filled = 0;
  // read may return fewer bytes than asked, so the loop runs to end of file or a full buffer. A
  // file of 65,536 bytes leaves one byte free and passes; one of 65,537 fills the buffer and is
  // refused below.
  while (filled < text.size()) {
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Metadata());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxRecoveryDescriptorBytes) return base::Fail(Metadata());
  text.resize(filled);
  return text;
}

}  // namespace

// A key added here must also join the decoder's list of known keys, or the record can no longer be
// read back.
base::json::Object ToJson(const updateRecoveryDescriptor& d) {
  base::json::Object out;
  out.AddOmitEmpty("schema_version", d.SchemaVersion)
      .AddOmitEmpty("guardian_protocol", d.GuardianProtocol)
      .Add("transaction_id", d.TransactionID)
      .Add("from_version", d.FromVersion)
      .Add("to_version", d.ToVersion)
      .Add("asset_digest", d.AssetDigest)
      .Add("cli_path", d.CLIPath)
      .Add("app_path", d.AppPath)
      .Add("app_uid", d.AppUID)
      .Add("app_gid", d.AppGID)
      .Add("snapshot_path", d.SnapshotPath)
      .Add("staging_path", d.StagingPath)
      .Add("barrier_context", ToJson(d.Barrier))
      .AddOmitEmpty("runtime_root", d.RuntimeRoot)
      .AddOmitEmpty("from_runtime_version", d.FromRuntimeVersion)
      .AddOmitEmpty("to_runtime_version", d.ToRuntimeVersion)
      .Add("had_cli", d.HadCLI)
      .Add("had_app", d.HadApp)
      .Add("old_cli", ToJson(d.OldCLI))
      .Add("new_cli", ToJson(d.NewCLI))
      .Add("old_app", ToJson(d.OldApp))
      .Add("new_app", ToJson(d.NewApp));
  return out;
}

bool systemDestinations(const Paths& paths) {
  return paths.Staging == "/var/lib/trelm/update/staging" && paths.Snapshots == "/var/lib/trelm/update/snapshots";
}

base::Result<updateRecoveryDescriptor> buildUpdateRecoveryDescriptorTemplate(const guardianapi::UpdateRequest& request,
                                                                             const Paths& paths,
                                                                             std::string_view app_path,
                                                                             std::int64_t guardian_protocol) {
  updateRecoveryDescriptor d{.SchemaVersion = updateRecoveryDescriptorVersion,
                             .GuardianProtocol = guardian_protocol,
                             .TransactionID = request.TransactionID,
                             .FromVersion = request.FromVersion,
                             .ToVersion = request.ToVersion,
                             .AssetDigest = request.AssetSHA256,
                             .CLIPath = kSystemCLIPath,
                             .AppPath = std::string(app_path),
                             .AppUID = request.AppUID,
                             .AppGID = request.AppGID,
                             .SnapshotPath = Join(paths.Snapshots, request.TransactionID),
                             .StagingPath = Join(paths.Staging, request.TransactionID)};
  // The fingerprints come from the disk, so the snapshot must be taken and the new artifacts
  // staged before this runs. For "tx-1" the new command is expected at
  // /usr/local/bin/.trelm-update-tx-1.
  auto old_cli = fingerprintOptionalArtifact(Join(d.SnapshotPath, "trelm"));
  auto new_cli = fingerprintArtifact(Join(Folder(d.CLIPath), ".trelm-update-" + d.TransactionID));
  auto old_app = fingerprintOptionalArtifact(Join(d.SnapshotPath, "Trelm.app"));
  auto new_app = fingerprintArtifact(Join(Folder(d.AppPath), ".Trelm.app.update-" + d.TransactionID));
  if (!old_cli || !new_cli || !old_app || !new_app) return base::Fail(Metadata());
  d.OldCLI = old_cli->fingerprint;
  d.HadCLI = old_cli->exists;
  d.NewCLI = *new_cli;
  d.OldApp = old_app->fingerprint;
  d.HadApp = old_app->exists;
  d.NewApp = *new_app;
  // Only the static checks fit here, because the barrier still holds its defaults.
  if (auto valid = validateUpdateRecoveryDescriptorStatic(d, paths, true); !valid) return base::Fail(valid.error());
  return d;
}

base::Status validateUpdateRecoveryDescriptorStatic(const updateRecoveryDescriptor& d, const Paths& paths,
                                                    bool system_destinations) {
  // Comes first, so a record with an unknown schema is reported as unsupported even if other
  // fields would fail too. Schema 0 stands for a record without the key.
  if (d.SchemaVersion != 0 && d.SchemaVersion != updateRecoveryDescriptorVersion) {
    return base::Fail(updateError("update_recovery_version_unsupported"));
  }
  // The snapshot and staging paths are rebuilt from Paths and the transaction ID and compared, so
  // a record cannot direct recovery to other folders.
  const bool ok = d.GuardianProtocol > 0 && TransactionID(d.TransactionID) && Version(d.FromVersion) &&
                  Version(d.ToVersion) && HexDigest(d.AssetDigest) && d.AppUID >= 0 && d.AppGID >= 0 &&
                  d.SnapshotPath == Join(paths.Snapshots, d.TransactionID) &&
                  d.StagingPath == Join(paths.Staging, d.TransactionID) && d.CLIPath.starts_with("/") &&
                  d.AppPath.starts_with("/") && Last(d.AppPath) == "Trelm.app" &&
                  (!system_destinations || d.CLIPath == kSystemCLIPath) && RuntimeFields(d, system_destinations) &&
                  Fingerprints(d);
  if (!ok) return base::Fail(Metadata());
  return base::Ok();
}

base::Status validateUpdateRecoveryDescriptor(const updateRecoveryDescriptor& d, const Paths& paths,
                                              bool system_destinations) {
  if (auto valid = validateUpdateRecoveryDescriptorStatic(d, paths, system_destinations); !valid) return valid;
  // Only whether a plan can be made matters here; the plan itself is dropped.
  if (!PlanBarrier(d.Barrier)) return base::Fail(Metadata());
  return base::Ok();
}

base::Status writeUpdateRecoveryDescriptor(const updateRecoveryDescriptor& d) {
  if (!EnsurePrivateDirectory(d.StagingPath) || !WriteJSONAtomically(Join(d.StagingPath, kRecoveryDescriptorName), ToJson(d))) {
    return base::Fail(Metadata());
  }
  return base::Ok();
}

base::Result<updateRecoveryDescriptor> readUpdateRecoveryDescriptor(std::string_view path) {
  auto text = ReadPrivate(std::string(path));
  if (!text) return base::Fail(text.error());
  return decodeUpdateRecoveryDescriptor(*text);
}

}  // namespace trelm::guardian
