// The operating system's process layer: the Core child created with posix_spawn, its output
// appended to the Core log, signalled through a pidfd so that a reused PID is never hit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "guardian/process/identity.h"
#include "guardian/process/process.h"

namespace trelm::guardian {

inline constexpr std::string_view kDefaultCoreLogPath = "/var/log/trelm.log";
inline constexpr std::int64_t kCoreLogMaxBytes = 8 * 1024 * 1024;

// Opens the log for appending (0600 when created), first moving a log of at least
// `size_limit` bytes to the same name with ".1" appended; a symbolic link at the path is
// refused (base::OpenLogForAppend). The descriptor is the caller's.
base::Result<int> OpenCoreLog(std::string_view path, std::int64_t size_limit);

class OSProcessOperations final : public ProcessOperations {
 public:
  explicit OSProcessOperations(std::string log_path = {}) : log_path_(std::move(log_path)) {}
  base::Result<Process> Inspect(std::int64_t pid) override { return InspectProcess(pid); }
  // A pidfd: readable the moment the process ends.
  base::Result<std::unique_ptr<ProcessHandle>> Open(std::int64_t pid) override;
  base::Result<std::shared_ptr<StartedProcess>> Start(const std::string& executable,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env) override;

 private:
  std::string log_path_;
};

}  // namespace trelm::guardian
