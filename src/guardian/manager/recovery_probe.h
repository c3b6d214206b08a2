// Reaches what turning protection off and the startup recovery keep private, for their tests.
#pragma once

#include <mutex>
#include <optional>

#include "guardian/manager/manager.h"

namespace trelm::guardian {

class RecoveryProbe {
 public:
  explicit RecoveryProbe(Manager& m) : m_(m) {}
  base::CancelableContext downRestoreContext(const base::Context& ctx) { return m_.downRestoreContext(ctx); }
  bool recoveryBlocked() const { return m_.recoveryBlocked_; }
  bool updateAttentionBlocked() const { return m_.updateAttentionBlocked_; }
  bool firstPassCancelled() {
    std::lock_guard lock(m_.startupPassMu_);
    return m_.firstPassSlot_ == Manager::FirstPassSlot::kHeldAndCancelled;
  }
  std::optional<Manager::AdmittedRecovery> admit() { return m_.admitRecovery(); }

 private:
  Manager& m_;
};

}  // namespace trelm::guardian
