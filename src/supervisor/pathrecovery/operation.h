// Numbers, serialises and publishes the Core's path recoveries: one at a time, each stage
// visible to readers as it starts, readers never waiting for the recovery.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/atomic_shared_ptr.h"
#include "base/clock.h"
#include "base/context.h"
#include "supervisor/pathrecovery/recoverer.h"

namespace trelm::supervisor::detail {

// "recovery-" and the number in decimal.
std::string pathRecoveryID(std::uint64_t number);

class pathRecoveryOperation {
 public:
  pathRecoveryOperation(pathRecoverer& recoverer, base::Clock& clock);

  // Runs one recovery after any running one has finished; the error of a blocked recovery
  // comes with its snapshot.
  std::pair<PathRecoverySnapshot, std::optional<base::Error>> Recover(
      const base::Context& ctx, const PathRecoveryRequest& request);
  // The last stored snapshot, or the idle one.
  PathRecoverySnapshot Snapshot() const;

 private:
  PathRecoverySnapshot normalize(PathRecoverySnapshot update, const PathRecoverySnapshot& base) const;
  void store(PathRecoverySnapshot snapshot);

  std::mutex mu_;  // held for a whole Recover
  pathRecoverer& recoverer_;
  base::Clock& clock_;
  std::atomic<std::uint64_t> sequence_{0};
  base::AtomicSharedPtr<const PathRecoverySnapshot> snapshot_;
};

}  // namespace trelm::supervisor::detail
