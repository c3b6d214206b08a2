/*
 * Answers from the stored release check until it expires, and otherwise runs the check under the
 * lock.
 */
#include "guardian/api/update_check.h"

#include <chrono>

namespace trelm::guardian {

base::Result<UpdateAvailability> UpdateCheckCache::Get(const base::Context& ctx) {
  std::lock_guard lock(cache_mu_);
  if (!check_) return base::Fail(ErrUpdateCheckUnavailable);
  if (!base::IsZero(expires_) && clock_.Now() < expires_) return value_;
  auto checked = check_(ctx);
  // Leaves before the stored value and expiry change, so the next call tries again.
  if (!checked) return base::Fail(checked.error());
  value_ = *checked;
  expires_ = clock_.Now() + std::chrono::hours(1);
  return value_;
}

}  // namespace trelm::guardian
