/*
 * Keeps one JSON record of a Core on disk and puts it through the same validity check in both
 * directions: a save refuses an invalid record before touching the folder, a load refuses one
 * after decoding. A failed read passes its error on unchanged, which lets RecordNotFound tell a
 * missing file from a damaged one.
 */
#include "guardian/process/record.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "dirsync/dirsync.h"
#include "guardian/store/atomic_write.h"

namespace trelm::guardian {

bool ValidProcessRecord(const ProcessRecord& record) {
  const auto state = record.EffectiveState();
  // An empty state lands here too, so a record without one still needs a PID, an absolute path and
  // a non-blank generation.
  if (state == kRecordOwned) {
    return record.pid > 0 && record.executable.starts_with("/") &&
           !base::TrimSpace(record.generation).empty();
  }
  if (state == kRecordSpawned) return record.pid > 0;
  // No child exists yet at this stage: PID 0 with empty texts passes, while the same state with
  // PID 812 is invalid.
  if (state == kRecordLaunching) {
    return record.pid == 0 && record.executable.empty() && record.generation.empty();
  }
  // An unknown state such as "stopped" makes the whole record invalid, so a load fails instead of
  // guessing.
  return false;
}

bool RecordNotFound(const base::Error& err) { return base::IsErrno(err, ENOENT); }

namespace {

base::Result<ProcessRecord> DecodeRecord(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  auto fields = base::json::Fields::Of(*parsed, "processRecord");
  if (!fields) return base::Fail(fields.error());
  ProcessRecord record;
  for (auto read : {fields->Read("pid", record.pid), fields->Read("executable", record.executable),
                    fields->Read("generation", record.generation),
                    fields->Read("state", record.state)}) {
    if (!read) return base::Fail(read.error());
  }
  return record;
}

// A record is one PID, one path and one start time; a larger file is refused unread.
constexpr std::size_t kMaxProcessRecordBytes = 64 * 1024;

}  // namespace

base::Result<ProcessRecord> LoadProcessRecord(std::string_view path) {
  auto text = base::ReadFileLimited(path, kMaxProcessRecordBytes);
  if (!text) return base::Fail(text.error());
  auto record = DecodeRecord(*text);
  if (!record) return base::Fail(base::Errorf("decode Core process record: {}", record.error()));
  if (!ValidProcessRecord(*record)) return base::Fail(base::Error("invalid Core process record"));
  return record;
}

base::Status SaveProcessRecord(std::string_view path, const ProcessRecord& record) {
  if (!ValidProcessRecord(record)) return base::Fail(base::Error("invalid Core process record"));
  if (auto made = EnsurePrivateDirectory(ParentDirectory(path)); !made) return made;
  base::json::Object object;
  object.Add("pid", record.pid);
  object.Add("executable", record.executable);
  object.Add("generation", record.generation);
  object.AddOmitEmpty("state", record.state);
  return WriteJSONAtomically(path, object);
}

base::Status RemoveProcessRecordFile(std::string_view path) {
  const std::string target(path);
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", target, errno));
  }
  // Reached for a missing file as well, so a repeated removal still flushes the folder entry.
  return dirsync::Sync(ParentDirectory(path));
}

}  // namespace trelm::guardian
