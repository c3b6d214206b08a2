// A queue of capacity one that carries one result and is then closed: the receiving end of a
// Core's exit, or of a clean-up that outlived its budget. Copies share the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

class OnceQueue {
 public:
  OnceQueue() : state_(std::make_shared<State>()) {}

  // Puts the one result and closes the queue; a second call does nothing.
  void Deliver(base::Status result) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->value = std::move(result);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  // The result, the first time it is asked for after delivery; empty once it was taken,
  // or when ctx ends first.
  std::optional<base::Status> Receive(const base::Context& ctx) const {
    auto state = state_;
    auto wake = ctx.OnDone([state] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->closed || ctx.Done(); });
    if (!state->closed) return std::nullopt;
    std::optional<base::Status> taken = std::move(state->value);
    state->value.reset();
    return taken;
  }

  // Whether the result has been delivered (taken or not).
  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  bool operator==(const OnceQueue& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> value;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace trelm::guardian
