// The platform side of one Guardian update, as the hand-over and the start-up recovery drive
// it: the new version installed beside the running one, the swap staged, a snapshot of what the
// swap replaces, and the steps that move between them.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "guardian/barrier/plan.h"

namespace trelm::guardian {

class PreparedUpdate {
 public:
  virtual ~PreparedUpdate() = default;
  // Swaps the new version in; a failure leaves the previous one restorable by Restore.
  virtual base::Status Activate() = 0;
  // Records the barrier the hand-over installs where a later start-up finds it.
  virtual base::Status BindBarrierContext(const BarrierContext& context) = 0;
  // Ends the transaction: staging, snapshot and side entries removed.
  virtual base::Status Commit() = 0;
  // The absolute Core executables of the new and the previous version, empty when unchanged.
  virtual std::string CoreExecutable() const = 0;
  virtual std::string PreviousCoreExecutable() const = 0;
  virtual int RequiredGuardianProtocol() const = 0;
  // Puts the snapshot back.
  virtual base::Status Restore() = 0;
  virtual std::string SnapshotPath() const = 0;
};

struct runtimeTarget {
  std::string root;
  std::string version;
  bool set = false;
};

// An update rebuilt after a crash that knows where a kept update points the runtime link.
class runtimeCurrentTargeter {
 public:
  virtual ~runtimeCurrentTargeter() = default;
  virtual runtimeTarget runtimeCurrentTarget() const = 0;
};

// An update rebuilt after a crash that can tell which of its two versions is installed
// whole: the runtime link names it and the command and the bundle carry its fingerprints.
class installedVersionProbe {
 public:
  virtual ~installedVersionProbe() = default;
  virtual std::optional<std::string> installedUpdateVersion() const = 0;
};

}  // namespace trelm::guardian
