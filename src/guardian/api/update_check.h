// The release check behind "/v1/update-check", asked at most once an hour while it succeeds;
// concurrent requests wait for the check in progress and share its answer.
#pragma once

#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "guardian/api/options.h"

namespace trelm::guardian {

inline const base::Sentinel ErrUpdateCheckUnavailable{"update check not wired"};

class UpdateCheckCache {
 public:
  using Check = std::function<base::Result<UpdateAvailability>(const base::Context&)>;

  UpdateCheckCache(Check check, base::Clock& clock) : check_(std::move(check)), clock_(clock) {}

  bool Wired() const { return static_cast<bool>(check_); }
  base::Result<UpdateAvailability> Get(const base::Context& ctx);

 private:
  const Check check_;
  base::Clock& clock_;
  std::mutex cache_mu_;  // held for the whole check
  UpdateAvailability value_;
  base::TimePoint expires_ = base::ZeroTime();
};

}  // namespace trelm::guardian
