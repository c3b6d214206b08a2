// The kernel's process table as macOS hands it out: one process record by PID
// ("kern.proc.pid"), the records of all processes ("kern.proc.all") and a process's argument
// area ("kern.procargs2", see socket_list.h for its layout). On Linux the records come from
// /proc; the start time is the boot time plus the process's start ticks, so it is the same on
// every read of one process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::platform {

inline constexpr std::string_view kProcPID = "kern.proc.pid";
inline constexpr std::string_view kProcAll = "kern.proc.all";
inline constexpr std::string_view kProcArgs2 = "kern.procargs2";

// The run state of a zombie in a process record.
inline constexpr int kProcStateZombie = 5;
// The record flag of a process that is exiting.
inline constexpr std::uint32_t kProcFlagExiting = 0x2000;

struct ProcessTableRecord {
  std::int32_t pid = 0;
  int state = 0;  // kProcStateZombie for a zombie
  std::uint32_t flags = 0;
  std::int64_t start_seconds = 0;
  std::int64_t start_microseconds = 0;
  std::uint32_t effective_uid = 0;
};

// The record of one process. A process that does not exist fails with errno ESRCH.
base::Result<ProcessTableRecord> ReadProcessRecord(std::int32_t pid);

// The records of every process that could be read.
base::Result<std::vector<ProcessTableRecord>> ReadAllProcessRecords();

// The argument area of one process. A zombie or exiting process fails with errno EINVAL, as
// the macOS kernel answers for a process whose arguments are gone.
base::Result<std::string> ReadProcessArgumentArea(std::int32_t pid);

}  // namespace trelm::platform
