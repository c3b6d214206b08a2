// The process table from /proc: "stat" for the run state, the flags and the start ticks,
// "status" for the effective user, /proc/stat for the boot time.
#include "platform/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/strings.h"
#include "base/system_error.h"
#include "platform/socket_list.h"

namespace trelm::platform {
namespace {

// The kernel's flags of a task that has begun to exit, and of a kernel thread.
constexpr std::uint64_t kLinuxTaskExiting = 0x4;
constexpr std::uint64_t kLinuxKernelThread = 0x200000;

std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::int64_t> BootTimeSeconds() {
  static const std::optional<std::int64_t> boot = [] () -> std::optional<std::int64_t> {
    auto stat = ReadSmall("/proc/stat");
    if (!stat) return std::nullopt;
    for (auto line : base::Split(*stat, "\n")) {
      auto fields = base::Fields(line);
      std::int64_t seconds = 0;
      if (fields.size() == 2 && fields[0] == "btime" && ParseNumber(fields[1], seconds)) {
        return seconds;
      }
    }
    return std::nullopt;
  }();
  return boot;
}

std::optional<std::uint32_t> EffectiveUID(std::int32_t pid) {
  auto status = ReadSmall("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  for (auto line : base::Split(*status, "\n")) {
    if (!line.starts_with("Uid:")) continue;
    auto fields = base::Fields(line.substr(4));
    std::uint32_t uid = 0;
    if (fields.size() >= 2 && ParseNumber(fields[1], uid)) return uid;
  }
  return std::nullopt;
}

base::Error NoSuchProcess(std::int32_t pid) {
  return base::Wrap(base::ErrnoError(ESRCH), "read process " + std::to_string(pid));
}

// /proc/PID/stat: "pid (comm) state ppid ..."; the command name may hold spaces and
// parentheses, so the fields are counted from the last ")".
struct ParsedStat {
  ProcessTableRecord record;
  bool kernel_thread = false;
};

base::Result<ParsedStat> ParseStat(std::int32_t pid, std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return base::Fail(base::ErrnoError(EIO));
  auto fields = base::Fields(stat.substr(close + 1));
  // After the name: state is field 3 of the whole line, flags 9, starttime 22.
  constexpr std::size_t kState = 0, kFlags = 6, kStartTime = 19;
  std::uint64_t task_flags = 0, start_ticks = 0;
  if (fields.size() <= kStartTime || !ParseNumber(fields[kFlags], task_flags) ||
      !ParseNumber(fields[kStartTime], start_ticks)) {
    return base::Fail(base::ErrnoError(EIO));
  }
  const auto boot = BootTimeSeconds();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return base::Fail(base::ErrnoError(EIO));
  ProcessTableRecord record;
  record.pid = pid;
  const std::string_view state = fields[kState];
  if (state == "Z" || state == "X") record.state = kProcStateZombie;
  if ((task_flags & kLinuxTaskExiting) != 0) record.flags |= kProcFlagExiting;
  record.start_seconds = *boot + static_cast<std::int64_t>(start_ticks / ticks_per_second);
  record.start_microseconds =
      static_cast<std::int64_t>(start_ticks % ticks_per_second) * 1000000 / ticks_per_second;
  return ParsedStat{record, (task_flags & kLinuxKernelThread) != 0};
}

base::Result<ParsedStat> ReadStat(std::int32_t pid) {
  if (pid <= 0) return base::Fail(NoSuchProcess(pid));
  auto stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return base::Fail(NoSuchProcess(pid));
  auto parsed = ParseStat(pid, *stat);
  if (!parsed) return parsed;
  auto uid = EffectiveUID(pid);
  if (!uid) return base::Fail(NoSuchProcess(pid));
  parsed->record.effective_uid = *uid;
  return parsed;
}

}  // namespace

base::Result<ProcessTableRecord> ReadProcessRecord(std::int32_t pid) {
  auto parsed = ReadStat(pid);
  if (!parsed) return base::Fail(parsed.error());
  return parsed->record;
}

base::Result<std::vector<ProcessTableRecord>> ReadAllProcessRecords() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return base::Fail(base::PathError("open", "/proc", errno));
  std::vector<ProcessTableRecord> records;
  while (const dirent* entry = ::readdir(dir)) {
    std::int32_t pid = 0;
    if (!ParseNumber(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    // A process that ended while the table was read is simply not in it; kernel threads are
    // not processes of the table macOS lists (they have no argument area at all).
    if (auto parsed = ReadStat(pid); parsed && !parsed->kernel_thread) records.push_back(parsed->record);
  }
  ::closedir(dir);
  return records;
}

base::Result<std::string> ReadProcessArgumentArea(std::int32_t pid) {
  auto area = ReadProcArgs(pid);
  if (area) return area;
  auto record = ReadProcessRecord(pid);
  if (record && (record->state == kProcStateZombie || (record->flags & kProcFlagExiting) != 0)) {
    return base::Fail(base::Wrap(base::ErrnoError(EINVAL), "read arguments of process " +
                                                               std::to_string(pid)));
  }
  return area;
}

}  // namespace trelm::platform
