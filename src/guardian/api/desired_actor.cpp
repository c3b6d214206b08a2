/*
 * Keeps the last successful switch as a name and a time under one mutex, so a status never pairs
 * one switch's name with another's time.
 */
#include "guardian/api/desired_actor.h"

namespace trelm::guardian {

void DesiredActorRecord::Record(std::uint32_t uid, base::TimePoint at) {
  std::lock_guard lock(actor_mu_);
  by_ = uid == 0 ? "root" : "owner";
  at_ = at;
}

void DesiredActorRecord::Attach(guardianapi::Status& status) {
  std::lock_guard lock(actor_mu_);
  // Without a recorded switch the status would otherwise show the clock's zero time.
  if (by_.empty()) return;
  status.DesiredChangedBy = by_;
  status.DesiredChangedAt = base::FormatRFC3339UTC(at_);
}

}  // namespace trelm::guardian
