/*
 * Stores, reads and clears the small JSON record of a failed start. Write encodes a Record into a
 * temporary file beside the target and commits it; Read decodes the file and then checks its
 * schema version. Discard removes the record and sweeps up temporary files, which it recognises by
 * the prefix that Write gave them.
 */
#include "corestartfailure/corestartfailure.h"

#include <algorithm>
#include <array>

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/system_error.h"

namespace trelm::corestartfailure {

namespace {

// The size must match the list. One entry too many does not compile, while one too few leaves an
// empty view at the end, and IsKnownCode("") would then be true.
constexpr std::array<std::string_view, 12> kKnownCodes = {
    "tunnel_unreachable",
    "tunnel_handshake_failed",
    "tunnel_local_route",
    "tunnel_unhealthy_undetermined_udp_transport",
    "tunnel_unhealthy_undetermined_local_dial",
    "tunnel_unhealthy_undetermined",
    "tun_open_failed",
    "hijack_failed",
    "provision_failed",
    "config_unusable",
    "config_unreadable",
    "other",
};

}  // namespace

// An exact, case-sensitive match. Write and Read do not call it, so a code outside the list is
// stored and read back unchanged.
bool IsKnownCode(std::string_view code) {
  return std::find(kKnownCodes.begin(), kKnownCodes.end(), code) != kKnownCodes.end();
}
namespace {

// Shared by Write and Discard; with differing prefixes the sweep would miss the leftovers.
constexpr std::string_view kTempPrefix = ".core-start-failure-";

std::string Encode(const Record& record) {
  base::json::Object object;
  object.Add("schema_version", record.schema_version);
  object.Add("pid", record.pid);
  object.Add("at", base::FormatRFC3339Nano(record.at));
  object.Add("code", record.code);
  return base::json::Encode(object).value();
}

base::Result<Record> Decode(std::string_view bytes) {
  auto document = base::json::Parse(bytes);
  if (!document) return base::Fail(document.error());
  auto fields = base::json::Fields::Of(*document, "Record");
  if (!fields) return base::Fail(fields.error());
  Record record;
  std::string at;
  // All four reads run before the loop looks at the first status. The time arrives as text and is
  // parsed separately below.
  for (auto status : {fields->Read("schema_version", record.schema_version), fields->Read("pid", record.pid),
                      fields->Read("at", at), fields->Read("code", record.code)}) {
    if (!status) return base::Fail(status.error());
  }
  auto parsed = base::ParseRFC3339(at);
  if (!parsed) return base::Fail(parsed.error());
  record.at = *parsed;
  return record;
}

}  // namespace

base::Status Write(std::string_view path, const Record& record) {
  auto file = base::AtomicFile::Create(path, {.mode = 0600, .sync_file = true, .sync_dir = false,
                                              .temp_prefix = std::string(kTempPrefix), .temp_suffix = ""});
  if (!file) return base::Fail(base::Errorf("create core start failure record: {}", file.error()));
  // A failed write returns before Commit, so the record already at the path is not replaced by a
  // partial one.
  if (auto written = file->Write(Encode(record)); !written) return written;
  return file->Commit();
}

base::Result<Record> Read(std::string_view path) {
  auto bytes = base::ReadFile(path);
  // Passed on unwrapped, so a caller can test for ENOENT and tell a missing record from a broken
  // one.
  if (!bytes) return base::Fail(bytes.error());
  auto record = Decode(*bytes);
  if (!record) return base::Fail(base::Errorf("parse core start failure record: {}", record.error()));
  // The version is checked after decoding: a record of another version whose fields cannot be read
  // gives the parse error, not ErrUnknownSchema.
  if (record->schema_version != SchemaVersion) {
    return base::Fail(base::Errorf("{}: {}", base::Error(ErrUnknownSchema), record->schema_version));
  }
  return record;
}

base::Status Remove(std::string_view path) {
  const std::string name(path);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", name, errno));
  return base::Ok();
}

base::Status Discard(std::string_view path) {
  // The result is kept while the sweep runs, so a failed removal does not stop the sweep and is
  // still reported.
  base::Status removed = Remove(path);
  // Leftovers are best effort: a folder that cannot be listed, or stops being listable
  // half-way, ends the sweep without an error (the non-throwing increment matters here).
  std::error_code ec;
  // A bare file name has an empty parent path, which stands for the current folder.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    // Folders are skipped because filesystem::remove would delete an empty one that happens to
    // carry the prefix.
    if (it->is_directory(ignored)) continue;
    if (it->path().filename().string().starts_with(kTempPrefix)) std::filesystem::remove(it->path(), ignored);
  }
  return removed;
}

}  // namespace trelm::corestartfailure
