// The interrupted-update recovery the startup recovery runs first: with the mutation slot held,
// it finishes or rolls back an update from its journal. The transaction itself lives with the
// update hand-over; the startup recovery needs only this seam.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "guardian/contract/errors.h"

namespace trelm::guardian {

// The update cannot be finished or rolled back without the user; code "update_needs_attention".
inline const base::Sentinel ErrUpdateNeedsAttention{"update needs attention"};
inline constexpr const char* kUpdateNeedsAttentionCode = "update_needs_attention";

// ErrUpdateNeedsAttention as the update failure with its code, so a client reads the code.
inline base::Error UpdateNeedsAttentionError() {
  base::Error err(ErrUpdateNeedsAttention.text());
  err.WithSentinel(ErrUpdateNeedsAttention);
  err.WithDetail(UpdateError{.Code = kUpdateNeedsAttentionCode, .CoreStartFailure = ""});
  return err;
}

class UpdateRecovery {
 public:
  virtual ~UpdateRecovery() = default;
  // The caller holds the mutation slot. ErrUpdateNeedsAttention when the update needs the user,
  // another error when the recovery failed.
  virtual base::Status RecoverUpdateLocked(const base::Context& ctx) = 0;
};

// No journal to recover from: every recovery succeeds at once.
class NoUpdateRecovery final : public UpdateRecovery {
 public:
  base::Status RecoverUpdateLocked(const base::Context&) override { return base::Ok(); }
};

}  // namespace trelm::guardian
