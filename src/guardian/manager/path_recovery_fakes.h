// A scripted Core path client for the path recovery's tests over the manager's fakes.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "guardian/recovery/core_path.h"

namespace trelm::guardian::testing {

class FakeCorePath final : public corePathProgressClient {
 public:
  struct Answer {
    std::vector<coreapi::PathRecoverySnapshot> progress;
    CorePathResult result;
    // Holds the call until its token ends; the result is then the token's failure.
    bool hang = false;
  };

  CorePathResult RecoverPath(const base::Context& ctx, const guardianapi::RecoveryRequest& request) override {
    return RecoverPathObserved(ctx, request, {});
  }
  CorePathResult RecoverPathObserved(const base::Context& ctx, const guardianapi::RecoveryRequest& request,
                                     const CorePathObserver& observer) override {
    Answer answer{.result = {.snapshot = {.State = "succeeded", .Stage = "commit", .Attempt = 1}}};
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
      changed.notify_all();
    }
    for (const auto& progress : answer.progress) {
      if (observer) observer(progress);
    }
    if (answer.hang) {
      ctx.WaitDone();
      return {.err = base::Fail(*ctx.Err())};
    }
    return answer.result;
  }
  void Push(Answer answer) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(answer));
  }
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return requests.size();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::deque<Answer> answers;
  std::vector<guardianapi::RecoveryRequest> requests;
};

inline FakeCorePath::Answer CoreSucceeds(std::string stage = "commit") {
  return {.result = {.snapshot = {.State = "succeeded", .Stage = std::move(stage), .Attempt = 1}}};
}

}  // namespace trelm::guardian::testing
