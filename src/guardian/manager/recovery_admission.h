// Admission of the background recoveries that follow an unexpected Core exit, and their drain
// at shutdown: once admission stops, every admitted recovery's context ends and the drained
// signal fires when the last one finishes (or at once when none runs).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace trelm::guardian {

class RecoveryAdmission {
 public:
  // Admitted recoveries derive their contexts from parent.
  explicit RecoveryAdmission(const base::Context& parent);

  struct Admitted {
    base::Context ctx;
    // Call exactly once when the recovery ends: cancels ctx, then counts the recovery finished.
    std::function<void()> done;
  };
  // Nothing once shutdown has begun: the caller must not recover.
  std::optional<Admitted> Admit();
  // Stops admission for good and ends the context of every admitted recovery.
  void BeginShutdown();
  // Returns when no recovery runs and none can be admitted, or with ctx's error.
  base::Status WaitForRecoveries(const base::Context& ctx);

 private:
  void Finish();

  std::mutex mu_;  // guards the fields below; never held while waiting for anything else
  std::condition_variable drained_changed_;
  // Every admitted recovery's context derives from this one; shutdown cancels it.
  const base::CancelableContext admission_;
  bool accepting_ = true;
  std::int64_t active_ = 0;
  bool closed_ = false;
};

}  // namespace trelm::guardian
