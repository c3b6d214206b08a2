// Looking through the whole process table for anything that looks like a running Core, so
// that a missing process record is never taken as proof that none runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "guardian/process/identity.h"
#include "guardian/process/process.h"

namespace trelm::guardian {

struct ProcArgs {
  std::string executable;
  std::vector<std::string> args;
};

// The argument area: a 32-bit count, the executable ending in NUL, padding NULs, then the
// arguments, each ending in NUL.
base::Result<ProcArgs> ParseProcArgs(std::string_view area);

// "trelm", or without regard to case "trelm.exe" or a name beginning "trelm.exe.old-".
bool IsTrelmExecutableName(std::string_view base_name);

// A root `trelm run`, named by its executable or its first argument.
bool LooksLikeCore(std::string_view executable, const std::vector<std::string>& args,
                   std::uint32_t uid);

// The Cores found, or an error when too few processes could be read to rule one out.
base::Result<std::vector<Process>> DecideCoreScan(std::size_t enumerated, std::size_t readable,
                                                  std::vector<Process> cores);

struct ScanSources {
  const ProcessTable* table = &SystemProcessTable();
  std::uint32_t effective_uid;
  std::int32_t own_pid;
};

// The scan of the system's process table as the current process.
ScanSources SystemScanSources();

base::Result<std::vector<Process>> ScanRunningCores(std::string_view reason,
                                                    const ScanSources& sources = SystemScanSources());

// "12, 34".
std::string ScannedCorePIDs(const std::vector<Process>& cores);

}  // namespace trelm::guardian
