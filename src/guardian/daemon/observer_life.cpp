#include "guardian/daemon/observer_life.h"

#include <algorithm>
#include <utility>

#include "guardian/daemon/contained.h"

namespace trelm::guardian {

std::chrono::nanoseconds NextObserverRestart(std::chrono::nanoseconds pause) {
  return std::min<std::chrono::nanoseconds>(pause * 2, kObserverRestartMax);
}

ObserverLife::ObserverLife(base::Context root, std::shared_ptr<NetworkObserver> observer)
    : root_(std::move(root)), observer_(std::move(observer)) {}

ObserverLife::~ObserverLife() {
  BeginShutdown();
  base::Thread last;
  {
    std::lock_guard lock(mu_);
    last = std::move(thread_);
  }
}

base::Status ObserverLife::SyncDesired(const base::Context& ctx, std::string_view desired) {
  std::optional<Run> stopping;
  base::Thread finished;
  bool accepting = false;
  {
    std::lock_guard lock(mu_);
    accepting = accepting_;
    target_on_ = accepting_ && desired == "on";
    if (target_on_) {
      if (!current_) {
        finished = std::move(thread_);
        StartLocked();
      }
    } else {
      stopping = current_;
    }
  }
  if (!stopping) return base::Ok();
  stopping->cancel();
  if (!accepting) return base::Ok();
  return stopping->done.Wait(ctx);
}

void ObserverLife::StartLocked() {
  auto [ctx, cancel] = base::WithCancel(root_);
  DoneSignal done;
  current_ = Run{cancel, done};
  ++starts_;
  thread_ = base::Thread([this, ctx = ctx, done] { Loop(ctx, done); });
}

// One run after another while the target stays "on"; the run context ending (a stop, the
// daemon's end) ends the runs at once, also during a pause.
void ObserverLife::RunWhileWanted(const base::Context& ctx) {
  std::chrono::nanoseconds pause = kObserverRestartFirst;
  while (true) {
    const auto began = ctx.clock().Now();
    RunContained("guardian_network_observer_panicked", [&] { observer_->Run(ctx); });
    if (ctx.Done()) return;
    {
      std::lock_guard lock(mu_);
      if (!accepting_ || !target_on_) return;
    }
    // A run that lasted longer than the longest pause was not failing at once.
    if (ctx.clock().Now() - began >= kObserverRestartMax) pause = kObserverRestartFirst;
    if (!ctx.Wait(pause)) return;
    pause = NextObserverRestart(pause);
    std::lock_guard lock(mu_);
    ++starts_;
  }
}

// An "on" that arrives while a stop is still in flight finds the stopping run present and
// starts nothing itself: once that run has ended, this thread begins a fresh one for it, and
// the stop's waiters still see the run they stopped end.
void ObserverLife::Loop(base::Context ctx, DoneSignal done) {
  while (true) {
    RunWhileWanted(ctx);
    DoneSignal ended = done;
    bool again = false;
    {
      std::lock_guard lock(mu_);
      const bool current = current_ && current_->done == done;
      again = current && accepting_ && target_on_ && !root_.Done();
      if (again) {
        auto [next_ctx, cancel] = base::WithCancel(root_);
        ctx = next_ctx;
        done = DoneSignal();
        current_ = Run{cancel, done};
        ++starts_;
      } else if (current) {
        current_.reset();
      }
    }
    ended.Close();
    if (!again) return;
  }
}

void ObserverLife::BeginShutdown() {
  std::optional<Run> stopping;
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    target_on_ = false;
    stopping = current_;
  }
  if (stopping) stopping->cancel();
}

base::Status ObserverLife::Wait(const base::Context& ctx) {
  std::optional<Run> running;
  {
    std::lock_guard lock(mu_);
    running = current_;
  }
  if (!running) return base::Ok();
  return running->done.Wait(ctx);
}

int ObserverLife::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

}  // namespace trelm::guardian
