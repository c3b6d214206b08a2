/*
 * Keeps a migration request on disk as JSON between the moment a switch starts and the moment it
 * is finished. Saving creates the folder, encodes the request with its time and replaces the file
 * atomically; loading reads a bounded amount, decodes and validates. Absence is an ordinary state
 * for both load and clear, while an unreadable or invalid record is an error.
 */
#include "cli/guardian/switch_handoff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/time_text.h"

namespace trelm::cli {
namespace {

namespace json = base::json;

// Creates one level only, so the grandparent must already exist. A folder that is already there
// keeps its mode, and a bare file name has no folder to make.
base::Status ensureRecordFolder(std::string_view path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty() || ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return base::Ok();
  return base::Fail(base::PathError("mkdir", folder, errno));
}

}  // namespace

std::string encodeSwitchHandoff(const guardianapi::MigrationRequest& request,
                                base::Clock::TimePoint at) {
  json::Object record;
  record.Add("request", guardianapi::ToJson(request));
  record.Add("at", base::FormatRFC3339NanoUTC(at));
  auto text = json::Encode(record, {.indent = "  "});
  return text ? *text + "\n" : std::string();
}

base::Result<guardianapi::MigrationRequest> decodeSwitchHandoff(std::string_view path,
                                                                std::string_view text) {
  nlohmann::json tree;
  guardianapi::MigrationRequest request;
  auto decoded = [&]() -> base::Status {
    auto fields = json::ParseFields(text, "switchHandoff", tree);
    if (!fields) return base::Fail(fields.error());
    auto inner = fields->Object("request", "MigrationRequest");
    if (!inner) return base::Fail(inner.error());
    // Only the request is read back; "at" is written for the record and plays no part in decoding.
    return json::FirstFailure({inner->Read("gateway", request.Gateway),
                               inner->Read("server_bypass", request.ServerBypass)});
  }();
  // The two failures word their errors differently: "read unfinished ..." means the text could not
  // be parsed into fields, "unfinished ..." means it parsed but the migration was refused.
  if (!decoded) {
    return base::Fail(
        base::Errorf("read unfinished Guardian switch record {}: {}", path, decoded.error()));
  }
  auto valid = guardianapi::ValidateMigrationRequest(request);
  if (!valid) {
    return base::Fail(base::Errorf("unfinished Guardian switch record {}: {}", path, valid.error()));
  }
  // Returns the validator's result instead of the request as parsed, so callers get its normalised
  // form, such as repeated bypass entries merged into one.
  return *valid;
}

base::Status saveSwitchHandoffAt(std::string_view path,
                                 const guardianapi::MigrationRequest& request,
                                 base::Clock::TimePoint at) {
  if (auto folder = ensureRecordFolder(path); !folder) return folder;
  return base::WriteFileAtomic(path, encodeSwitchHandoff(request, at), {.mode = 0600});
}

base::Result<switchHandoffRecord> loadSwitchHandoffAt(std::string_view path) {
  auto text = base::ReadFileLimited(path, kMaxSwitchHandoffBytes);
  if (!text) {
    // ENOENT alone means there is no record. Any other read failure, including a file over the
    // size limit, is passed on so that an unfinished switch is not mistaken for none.
    if (base::IsErrno(text.error(), ENOENT)) return switchHandoffRecord{};
    return base::Fail(text.error());
  }
  auto request = decodeSwitchHandoff(path, *text);
  if (!request) return base::Fail(request.error());
  return switchHandoffRecord{.request = std::move(*request), .found = true};
}

base::Status clearSwitchHandoffAt(std::string_view path) {
  const std::string file(path);
  // Accepting ENOENT makes clearing repeatable.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(base::PathError("remove", file, errno));
}

}  // namespace trelm::cli
