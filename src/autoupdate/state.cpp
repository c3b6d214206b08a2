/*
 * Turns the auto-update state into JSON text and back, and provides the lock that serialises its
 * users. Encode and decode share one set of keys, and the first field that fails to read becomes
 * the failure of Load. Load and Save take no lock themselves: a caller that changes the state must
 * first call StateLock::Acquire on the same path and hold the result across Load, its change and
 * Save, or it may write over another process's fields.
 */
#include "autoupdate/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/dir.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/system_error.h"

namespace trelm::autoupdate {
namespace {

namespace json = base::json;

std::string timeText(const base::ZonedTime& t) { return base::FormatRFC3339Nano(t); }

json::Object encodeInFlight(const InFlight& in) {
  json::Object object;
  // A zero pid or resumes is left out like an empty text; reading back leaves the field at its
  // default 0, so nothing is lost.
  object.AddOmitEmpty("from", in.From)
      .AddOmitEmpty("to", in.To)
      .AddOmitEmpty("rollback", in.Rollback)
      .AddOmitEmpty("pid", in.PID)
      .Add("at", timeText(in.At))
      .AddOmitEmpty("resumes", in.Resumes);
  return object;
}

base::Status readTime(const json::Fields& fields, std::string_view key, base::ZonedTime& out) {
  return fields.ReadTime(key, out);
}

base::Result<InFlight> decodeInFlight(const json::Fields& fields) {
  InFlight in;
  return json::Finished(json::FirstFailure({fields.Read("from", in.From), fields.Read("to", in.To),
                                            fields.Read("rollback", in.Rollback), fields.Read("pid", in.PID),
                                            readTime(fields, "at", in.At), fields.Read("resumes", in.Resumes)}),
                        std::move(in));
}

base::Result<State> decode(std::string_view text) {
  nlohmann::json tree;
  auto fields = json::ParseFields(text, "State", tree);
  if (!fields) return base::Fail(fields.error());
  State state;
  auto reads = json::FirstFailure({fields->Read("latest", state.Latest), readTime(*fields, "latest_seen_at", state.LatestSeenAt),
                                   fields->Read("failed_version", state.FailedVersion),
                                   fields->Read("last_version", state.LastVersion),
                                   fields->Read("last_result", state.LastResult), readTime(*fields, "last_at", state.LastAt),
                                   fields->Read("last_detail", state.LastDetail)});
  if (!reads) return base::Fail(reads.error());
  // A missing record leaves the optional empty, which differs from a record of default fields. A
  // bad field inside the record fails the whole load.
  if (fields->Has("in_flight")) {
    auto inner = fields->Object("in_flight", "InFlight");
    if (!inner) return base::Fail(inner.error());
    auto in = decodeInFlight(*inner);
    if (!in) return base::Fail(in.error());
    state.InFlight = std::move(*in);
  }
  return state;
}

std::string folderOf(std::string_view path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

// The offset is looked up for t itself, not for now, so a time from the other side of a clock
// change keeps its own offset.
base::ZonedTime LocalTime(base::TimePoint t) { return {t, base::LocalOffset(t)}; }

std::string StatePath() { return (std::filesystem::path(kStateFolder) / kStateFileName).string(); }

std::string Encode(const State& state) {
  json::Object object;
  object.AddOmitEmpty("latest", state.Latest)
      .Add("latest_seen_at", timeText(state.LatestSeenAt))
      .AddOmitEmpty("failed_version", state.FailedVersion)
      .AddOmitEmpty("last_version", state.LastVersion)
      .AddOmitEmpty("last_result", state.LastResult)
      .Add("last_at", timeText(state.LastAt))
      .AddOmitEmpty("last_detail", state.LastDetail);
  if (state.InFlight) object.Add("in_flight", encodeInFlight(*state.InFlight));
  return json::Encode(object, {.indent = "  "}).value_or("{}");
}

base::Result<State> Load(std::string_view path) {
  auto text = base::ReadFileLimited(path, kMaxStateBytes);
  if (!text) {
    // Only a missing file counts as a fresh start; other read errors, such as a denied permission,
    // must not pass for an empty state.
    if (base::IsErrno(text.error(), ENOENT)) return State{};
    return base::Fail(text.error());
  }
  return decode(*text);
}

base::Status Save(std::string_view path, const State& state) {
  if (const std::string folder = folderOf(path); !folder.empty()) {
    if (auto made = base::MkdirAll(folder, 0700); !made) return made;
  }
  return base::WriteFileAtomic(path, Encode(state),
                               {.mode = 0600, .sync_file = true, .sync_dir = false, .temp_prefix = ".auto-update-"});
}

base::Result<StateLock> StateLock::Acquire(std::string_view state_path) {
  const std::string file = std::string(state_path) + ".lock";
  if (const std::string folder = folderOf(state_path); !folder.empty()) {
    if (auto made = base::MkdirAll(folder, 0700); !made) return base::Fail(made.error());
  }
  // The flock belongs to the open file description, which a forked child shares. O_CLOEXEC drops
  // the child's copy at exec, so a started program can't keep the lock held.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("locking the auto-update state: {}", base::PathError("open", file, errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // close may change errno, so the value is kept for the message.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("locking the auto-update state: {}", base::PathError("lock", file, err)));
  }
  return StateLock(fd);
}

// Leaves -1 behind, so only the new owner closes the descriptor.
StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock. The .lock file stays: if it were removed, one process
// could hold the old inode while another locked a new file at the same path.
StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace trelm::autoupdate
