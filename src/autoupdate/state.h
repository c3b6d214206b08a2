// The automatic update's memory: one small JSON file shared by the Guardian's loop and the
// updater process it starts. Each of them holds the file's lock from its read to its rename,
// so neither writes over a field the other just changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_text.h"

namespace trelm::autoupdate {

inline constexpr std::string_view kStateFolder = "/var/lib/trelm";
inline constexpr std::string_view kStateFileName = "auto-update.json";
// The state is a few hundred bytes; anything much longer is not one.
inline constexpr std::size_t kMaxStateBytes = 64 * 1024;

struct InFlight {
  std::string From;
  std::string To;
  std::string Rollback;
  int PID = 0;
  base::ZonedTime At{base::ZeroTime(), 0};
  int Resumes = 0;
  bool operator==(const InFlight&) const = default;
};

struct State {
  std::string Latest;
  base::ZonedTime LatestSeenAt{base::ZeroTime(), 0};
  std::string FailedVersion;
  std::string LastVersion;
  std::string LastResult;
  base::ZonedTime LastAt{base::ZeroTime(), 0};
  std::string LastDetail;
  std::optional<autoupdate::InFlight> InFlight;
  bool operator==(const State&) const = default;
};

// A time as the state file keeps it: in the process's time zone.
base::ZonedTime LocalTime(base::TimePoint t);

// "/var/lib/trelm/auto-update.json".
std::string StatePath();

// The file's bytes: two-space indent, keys in field order, empty texts and absent records
// left out, both times always written, no trailing newline.
std::string Encode(const State& state);

// A missing file is a zero State; unreadable content is the failure (unknown keys ignored).
base::Result<State> Load(std::string_view path);
// The folder made (0700) with its parents, then a temporary file (0600) beside the path,
// flushed and renamed over it.
base::Status Save(std::string_view path, const State& state);

// The exclusive advisory lock on the state file, on "<path>.lock" beside it (the state itself
// is replaced by rename, so a lock on its own inode would not outlive a save).
class StateLock {
 public:
  // Waits for the lock; the folder is made first (0700) when missing.
  static base::Result<StateLock> Acquire(std::string_view state_path);

  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace trelm::autoupdate
