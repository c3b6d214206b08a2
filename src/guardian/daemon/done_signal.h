// A signal that is closed once, when a task ends, and that any number of waiters await with a
// context of their own. Copies share the signal.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

class DoneSignal {
 public:
  DoneSignal() : state_(std::make_shared<State>()) {}

  void Close() const {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  // Ok once closed; the context's error when it ends first.
  base::Status Wait(const base::Context& ctx) const {
    auto state = state_;
    auto wake = ctx.OnDone([state] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->closed || ctx.Done(); });
    if (state->closed) return base::Ok();
    return base::Fail(*ctx.Err());
  }

  bool operator==(const DoneSignal& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace trelm::guardian
