// A Core as the Guardian knows it, the errors callers test by identity, and the replaceable
// process layer (creating and inspecting processes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "guardian/process/once_queue.h"

namespace trelm::guardian {

inline const base::Sentinel ErrProcessNotRunning{"process is not running"};
inline const base::Sentinel ErrProcessOwnershipUncertain{"Core process ownership is uncertain"};

struct Process {
  std::int64_t PID = 0;  // 0: no Core
  std::string Executable;
  std::uint32_t UID = 0;
  std::string Generation;  // "darwin:<seconds>:<microseconds>" of the start time
  // Delivers the exit result once; absent until somebody watches the process.
  std::optional<OnceQueue> Exit;
  bool Uncertain = false;
  // Present only when a post-start clean-up outlived its budget: delivers its result later.
  std::optional<OnceQueue> Resolution;
};

// The payload of an ownership-uncertain error: the Process in question.
struct OwnershipUncertainDetail {
  Process process;
};

// "Core process ownership is uncertain" (or "...: cause"), matching the sentinel and
// everything the cause matches, carrying the process with Uncertain set.
base::Error OwnershipUncertain(Process process, std::optional<base::Error> cause = std::nullopt);

// The Process an ownership-uncertain error carries, or null.
const Process* UncertainProcess(const base::Error& err);

// "process is not running: PID 5" and the other not-running texts, matching the sentinel.
base::Error NotRunning(std::string_view detail);

// The handle of one created child.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  virtual std::int64_t PID() const = 0;
  // SIGKILL.
  virtual base::Status Terminate() = 0;
  // Waits for the child to end and reaps it: no error for exit status 0.
  virtual base::Status Wait() = 0;
};

// A reference to a running process that names it even after its PID is taken by another.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // Returns the moment the process has ended.
  virtual void AwaitEnd() = 0;
};

class ProcessOperations {
 public:
  virtual ~ProcessOperations() = default;
  virtual base::Result<Process> Inspect(std::int64_t pid) = 0;
  // A handle of the process now running under `pid` (not necessarily this one's child).
  virtual base::Result<std::unique_ptr<ProcessHandle>> Open(std::int64_t pid) = 0;
  virtual base::Result<std::shared_ptr<StartedProcess>> Start(
      const std::string& executable, const std::vector<std::string>& args,
      const std::vector<std::string>& env) = 0;
};

}  // namespace trelm::guardian
