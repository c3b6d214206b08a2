// Telling a process apart from a later one under the same PID: inspection of one PID from the
// kernel's process table, the identity comparison and the proof that a process is the
// installed Core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "guardian/process/process.h"
#include "platform/process_table.h"

namespace trelm::guardian {

// The kernel sources an inspection reads; the platform's by default.
struct ProcessTable {
  std::function<base::Result<platform::ProcessTableRecord>(std::int32_t)> record =
      platform::ReadProcessRecord;
  std::function<base::Result<std::vector<platform::ProcessTableRecord>>()> all =
      platform::ReadAllProcessRecords;
  std::function<base::Result<std::string>(std::int32_t)> arguments =
      platform::ReadProcessArgumentArea;
  // A signal-0 probe of the PID fails with ESRCH.
  std::function<bool(std::int32_t)> confirmed_gone;
};

// The system's process table.
const ProcessTable& SystemProcessTable();

// PID, executable, effective user and generation of a live process; a process that is gone,
// a zombie or replaced under the PID fails matching ErrProcessNotRunning.
base::Result<Process> InspectProcess(std::int64_t pid, const ProcessTable& table = SystemProcessTable());

bool ProcessConfirmedGone(std::int32_t pid);

// "darwin:<seconds>:<microseconds>".
base::Result<std::string> DarwinProcessGeneration(std::int64_t seconds, std::int64_t microseconds);

// The same process: PIDs, user IDs, generations and lexically cleaned executables equal.
base::Result<bool> SameProcessIdentity(const Process& expected, const Process& current);

// The process is a root process of the installed executable with a known generation.
base::Status VerifyInstalledProcess(const Process& process, std::string_view installed_path);

// A path with repeated separators collapsed, "." dropped and ".." resolved, without following
// links.
std::string CleanPath(std::string_view path);

}  // namespace trelm::guardian
