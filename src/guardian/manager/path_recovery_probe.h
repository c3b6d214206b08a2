// Reaches the path recovery's attempt and the barrier ownership it proves, for their tests.
#pragma once

#include "guardian/manager/manager.h"

namespace trelm::guardian {

class PathRecoveryProbe {
 public:
  explicit PathRecoveryProbe(Manager& m) : m_(m) {}
  guardianapi::RecoverySnapshot execute(const base::Context& ctx, pathRecoveryTransaction& transaction) {
    return m_.executePathRecovery(ctx, transaction);
  }
  void begin(pathRecoveryTransition kind) { m_.beginPathRecoveryTransition(kind); }
  void end() { m_.endPathRecoveryTransition(); }
  bool busy() { return m_.pathRecoveryBusy(); }

 private:
  Manager& m_;
};

}  // namespace trelm::guardian
