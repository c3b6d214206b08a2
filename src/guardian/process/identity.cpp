/*
 * Turns a PID into a process identity and compares identities, using the start time as the mark
 * that a reused PID does not share. InspectProcess reads the process record first and the argument
 * area second, then builds the generation from the record. SameProcessIdentity and
 * VerifyInstalledProcess work on the resulting values and read nothing from the system again. A
 * process that has gone or is dying is reported through NotRunning, while other failures stay
 * ordinary errors, so a caller can tell absence from uncertainty.
 */
#include "guardian/process/identity.h"

#include <signal.h>

#include <cerrno>
#include <vector>

#include "base/strings.h"
#include "base/system_error.h"

namespace trelm::guardian {

const ProcessTable& SystemProcessTable() {
  // The three readers keep their member initializers; the probe has none and is set here. A table
  // built without it holds an empty function, which ReadRecord tests for before calling.
  static const ProcessTable table{.confirmed_gone = ProcessConfirmedGone};
  return table;
}

bool ProcessConfirmedGone(std::int32_t pid) {
  // Signal 0 delivers nothing and just checks the target. EPERM would mean that the process exists
  // but may not be signalled, so ESRCH alone counts as gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

base::Result<std::string> DarwinProcessGeneration(std::int64_t seconds,
                                                  std::int64_t microseconds) {
  // Both parts must be zero to count as missing: 0 seconds with 5 microseconds still gives
  // "darwin:0:5".
  if (seconds == 0 && microseconds == 0) {
    return base::Fail(base::Error("process start time unavailable"));
  }
  return fmt::format("darwin:{}:{}", seconds, microseconds);
}

namespace {

base::Error NotRunningPID(std::int64_t pid) { return NotRunning(fmt::format("PID {}", pid)); }

// The record's read failure as the kernel would answer it: ESRCH and ENOENT mean gone.
base::Result<platform::ProcessTableRecord> ReadRecord(std::int32_t pid, const ProcessTable& table) {
  auto record = table.record(pid);
  if (record) return record;
  const auto& err = record.error();
  if (base::IsErrno(err, ESRCH) || base::IsErrno(err, ENOENT)) return base::Fail(NotRunningPID(pid));
  // EIO does not tell whether the process exists, so the probe has to confirm that it is gone.
  // Without a probe, or when it disagrees, the failure is reported as an inspection error.
  if (base::IsErrno(err, EIO) && table.confirmed_gone && table.confirmed_gone(pid)) {
    return base::Fail(NotRunningPID(pid));
  }
  return base::Fail(base::Errorf("inspect process PID {}: {}", pid, err));
}

}  // namespace

base::Result<Process> InspectProcess(std::int64_t pid, const ProcessTable& table) {
  if (pid <= 0) return base::Fail(base::Error("process PID must be positive"));
  const auto pid32 = static_cast<std::int32_t>(pid);
  auto record = ReadRecord(pid32, table);
  if (!record) return base::Fail(record.error());
  if (record->pid != pid32) return base::Fail(NotRunningPID(pid));
  auto area = table.arguments(pid32);
  if (!area) {
    // A process that began to exit after its record was read is judged by a fresh record:
    // one that has left the table meanwhile is gone, not an inspection failure.
    auto fresh = table.record(pid32);
    if (!fresh) {
      if (base::IsErrno(fresh.error(), ESRCH) || base::IsErrno(fresh.error(), ENOENT)) {
        return base::Fail(NotRunningPID(pid));
      }
      // When the second read fails for some other reason, the first record decides whether the
      // process was dying.
      fresh = *record;
    }
    const bool dying = fresh->state == platform::kProcStateZombie ||
                       (fresh->flags & platform::kProcFlagExiting) != 0;
    // Both conditions are needed: EINVAL for a process that is neither a zombie nor exiting stays
    // a read error, so a live process is not reported as stopped.
    if (base::IsErrno(area.error(), EINVAL) && dying) {
      return base::Fail(NotRunning(fmt::format("PID {} is a zombie", pid)));
    }
    return base::Fail(base::Errorf("read process executable: {}", area.error()));
  }
  std::string executable;
  // The first four bytes hold the argument count and the path follows, up to the first NUL or to
  // the end if there is none. An area of four bytes or fewer leaves the path empty and fails
  // below.
  if (area->size() > 4) {
    const std::string_view rest = std::string_view(*area).substr(4);
    executable = std::string(rest.substr(0, rest.find('\0')));
  }
  if (executable.empty()) return base::Fail(base::Error("process executable path missing"));
  auto generation = DarwinProcessGeneration(record->start_seconds, record->start_microseconds);
  if (!generation) return base::Fail(generation.error());
  return Process{.PID = pid,
                 .Executable = std::move(executable),
                 .UID = record->effective_uid,
                 .Generation = std::move(*generation)};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (auto part : base::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it. With none left, a rooted path drops it and a relative
      // one keeps it: "/../a" becomes "/a" and "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  // A relative path that cancels out, such as "a/..", leaves nothing and becomes ".", while a
  // rooted one keeps its "/".
  return out.empty() ? "." : out;
}

base::Result<bool> SameProcessIdentity(const Process& expected, const Process& current) {
  // Missing data is an error and not false, because orphanGone reads false as proof that the
  // earlier process is gone.
  if (base::TrimSpace(expected.Generation).empty() || base::TrimSpace(current.Generation).empty()) {
    return base::Fail(base::Error("process generation is unavailable"));
  }
  if (!expected.Executable.starts_with("/") || !current.Executable.starts_with("/")) {
    return base::Fail(base::Error("process executable path is unavailable"));
  }
  return expected.PID == current.PID && expected.UID == current.UID &&
         expected.Generation == current.Generation &&
         CleanPath(expected.Executable) == CleanPath(current.Executable);
}

base::Status VerifyInstalledProcess(const Process& process, std::string_view installed_path) {
  if (process.PID <= 0) return base::Fail(base::Error("Core PID must be positive"));
  if (process.UID != 0) {
    return base::Fail(base::Errorf("Core effective UID {} is not root", process.UID));
  }
  if (base::TrimSpace(process.Generation).empty()) {
    return base::Fail(base::Error("Core process generation is unavailable"));
  }
  if (!process.Executable.starts_with("/") || !installed_path.starts_with("/")) {
    return base::Fail(base::Error("Core executable paths must be absolute"));
  }
  if (CleanPath(process.Executable) != CleanPath(installed_path)) {
    return base::Fail(base::Error("running Core executable path does not match installed path"));
  }
  return base::Ok();
}

}  // namespace trelm::guardian
