// A recorded update recovery for tests: answers each call from a script (then succeeds) and
// counts the calls.
#pragma once

#include <deque>
#include <mutex>

#include "guardian/manager/update_recovery.h"

namespace trelm::guardian::testing {

class RecordedUpdateRecovery final : public UpdateRecovery {
 public:
  base::Status RecoverUpdateLocked(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (script_.empty()) return base::Ok();
    base::Status next = script_.front();
    script_.pop_front();
    return next;
  }
  void Then(base::Status answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Status> script_;
  int calls_ = 0;
};

}  // namespace trelm::guardian::testing
