// A scripted Core path client for the path recovery's tests over the manager's fakes.
#pragma once

#include <chrono>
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
    // With hang: the call returns only once released after its token ended, so what a
    // cancel leaves shown can be read before the attempt ends.
    bool hold = false;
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
      std::unique_lock lock(mu);
      ++cancelled;
      changed.notify_all();
      changed.wait(lock, [&] { return !answer.hold || released > 0; });
      if (answer.hold) --released;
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
  // Lets one held call return.
  void Release() {
    std::lock_guard lock(mu);
    ++released;
    changed.notify_all();
  }
  // Waits (bounded) until `n` calls have seen their token end.
  bool AwaitCancelled(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled >= n; });
  }
  // Waits (bounded) until `n` calls have begun.
  bool AwaitCalls(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return requests.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable changed;
  std::deque<Answer> answers;
  std::vector<guardianapi::RecoveryRequest> requests;
  int cancelled = 0;
  int released = 0;
};

inline FakeCorePath::Answer CoreSucceeds(std::string stage = "commit") {
  return {.result = {.snapshot = {.State = "succeeded", .Stage = std::move(stage), .Attempt = 1}}};
}

}  // namespace trelm::guardian::testing
