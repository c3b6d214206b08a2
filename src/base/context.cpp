/*
 * Lets work be ended early by a cancel, a deadline or the end of a parent context, and lets
 * callers wait for that or react to it. End marks a context's state done once, under its lock,
 * then wakes waiters, stops the deadline timer and runs the registered callbacks with the lock
 * released. A child hangs on its parent through such a callback, so an end passes down the tree
 * with its error and cause. Dropping a registration releases it, which waits for a callback
 * running on another thread.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace trelm::base {

namespace detail {

// One OnDone callback. Its lock is held while the callback runs, so unregistering waits for
// a running callback; it is recursive so a callback may drop its own registration.
struct DoneSlot {
  std::recursive_mutex mu;
  std::function<void()> fn;
  bool disarmed = false;
  bool ran = false;

  void Run() {
    std::lock_guard lock(mu);
    if (disarmed || ran) return;
    ran = true;
    // Moved to a local so that the callback can release its own registration, which clears fn,
    // without destroying the function being run.
    auto call = std::move(fn);
    call();
  }
};

struct ContextState {
  Clock* clock = nullptr;
  bool can_end = true;
  std::optional<Clock::TimePoint> deadline;

  std::mutex mu;
  std::condition_variable ended_cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  std::map<std::uint64_t, std::shared_ptr<DoneSlot>> slots;
  std::uint64_t next_id = 1;
  Timer deadline_timer;
  DoneRegistration parent_link;

  // The first call wins; later ones change nothing. What must happen outside the lock is moved to
  // locals first, since callbacks and Release take other locks and may come back to this one.
  void End(Error error, std::optional<Error> given_cause) {
    std::map<std::uint64_t, std::shared_ptr<DoneSlot>> to_run;
    Timer timer;
    DoneRegistration link;
    {
      std::lock_guard lock(mu);
      if (done.load()) return;
      // Without a given cause the error serves as both, so it is copied here before being moved
      // into err.
      cause = given_cause ? std::move(*given_cause) : error;
      err = std::move(error);
      done.store(true);
      to_run.swap(slots);
      timer = std::move(deadline_timer);
      link = std::move(parent_link);
    }
    ended_cv.notify_all();
    timer.Stop();
    for (auto& [id, slot] : to_run) slot->Run();
    link.Release();
  }

  void Unregister(std::uint64_t id) {
    std::lock_guard lock(mu);
    slots.erase(id);
  }
};

}  // namespace detail

using detail::ContextState;

// ---- DoneRegistration ----

DoneRegistration::DoneRegistration(std::weak_ptr<ContextState> state, std::uint64_t id,
                                   std::shared_ptr<detail::DoneSlot> slot)
    : state_(std::move(state)), id_(id), slot_(std::move(slot)) {}

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), slot_(std::move(other.slot_)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    slot_ = std::move(other.slot_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Release(); }

// Unregisters first, then takes the slot's lock in case End has already collected the slot: a
// callback running on another thread is waited for, and one not yet started is disarmed. True
// means it has not run and will not.
bool DoneRegistration::Release() {
  if (!slot_) return false;
  if (auto state = state_.lock()) state->Unregister(id_);
  bool never_ran;
  {
    std::lock_guard lock(slot_->mu);
    never_ran = !slot_->ran;
    slot_->disarmed = true;
    slot_->fn = nullptr;
  }
  slot_.reset();
  state_.reset();
  return never_ran;
}

// ---- Context ----

struct ContextAccess {
  static const std::shared_ptr<ContextState>& State(const Context& ctx) { return ctx.state_; }
  static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }

  static DoneRegistration Register(const std::shared_ptr<ContextState>& state,
                                   std::function<void()> fn) {
    // A root context cannot end, so fn is dropped rather than stored for good.
    if (!state->can_end) return {};
    auto slot = std::make_shared<detail::DoneSlot>();
    slot->fn = std::move(fn);
    std::uint64_t id;
    {
      // End sets done and takes the slots under this same lock, so a new slot is either collected
      // by End or run below; none is missed.
      std::lock_guard lock(state->mu);
      if (!state->done.load()) {
        id = state->next_id++;
        state->slots.emplace(id, slot);
        return DoneRegistration(state, id, std::move(slot));
      }
    }
    // Outside the lock, because fn may lock the state itself, as the callback in NewChild does.
    slot->Run();
    return {};
  }

  // A child that ends with its parent. Fields are set before it is linked.
  static std::shared_ptr<ContextState> NewChild(const Context& parent, Clock& clock,
                                                std::optional<Clock::TimePoint> deadline) {
    auto child = std::make_shared<ContextState>();
    child->clock = &clock;
    child->deadline = deadline;
    const auto& parent_state = parent.state_;
    if (parent_state->can_end) {
      // The parent's slot holds this callback, so a strong pointer would keep a dropped child
      // alive until the parent ends.
      std::weak_ptr<ContextState> weak = child;
      ContextState* from = parent_state.get();
      auto link = Register(parent_state, [weak, from] {
        auto locked = weak.lock();
        if (!locked) return;
        std::optional<Error> err, cause;
        {
          std::lock_guard lock(from->mu);
          err = from->err;
          cause = from->cause;
        }
        locked->End(std::move(*err), std::move(cause));
      });
      std::unique_lock lock(child->mu);
      // If the parent has ended by now, the child has ended too and needs no link. The spare link
      // is released after the lock, being declared before it; its release can wait for a callback
      // that needs child->mu.
      if (!child->done.load()) child->parent_link = std::move(link);
    }
    return child;
  }
};

namespace {
std::shared_ptr<ContextState> MakeRoot(Clock& clock) {
  auto state = std::make_shared<ContextState>();
  state->clock = &clock;
  state->can_end = false;
  return state;
}
}  // namespace

Context Context::Background() {
  static const auto* root = new std::shared_ptr<ContextState>(MakeRoot(RealClock()));
  return Context(*root);
}

Context Context::Background(Clock& clock) { return Context(MakeRoot(clock)); }

bool Context::Done() const { return state_->done.load(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::TimePoint> Context::Deadline() const { return state_->deadline; }

Clock& Context::clock() const { return *state_->clock; }

bool Context::Wait(std::chrono::nanoseconds duration) const {
  if (Done()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool elapsed = false;
    bool ended = false;
  };
  // Shared with both callbacks, since the timer's may still run after this call has returned, when
  // Stop comes too late.
  auto waiter = std::make_shared<Waiter>();
  Timer timer = clock().AfterFunc(duration, [waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->elapsed = true;
    waiter->cv.notify_all();
  });
  auto on_done = OnDone([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->ended = true;
    waiter->cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->elapsed || waiter->ended; });
    ended = waiter->ended;
  }
  timer.Stop();
  return !ended;
}

void Context::WaitDone() const {
  std::unique_lock lock(state_->mu);
  state_->ended_cv.wait(lock, [&] { return state_->done.load(); });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  return ContextAccess::Register(state_, std::move(fn));
}

// ---- CancelFunc and derived contexts ----

void CancelFunc::operator()() const {
  if (state_) state_->End(Error(ErrCanceled), std::nullopt);
}

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->End(Error(ErrCanceled), std::move(cause));
}

CancelableContext WithCancel(const Context& parent) {
  auto child = ContextAccess::NewChild(parent, parent.clock(), parent.Deadline());
  return {ContextAccess::Make(child), CancelFunc(child)};
}

CancelableContext WithDeadline(const Context& parent, Clock::TimePoint deadline,
                               std::optional<Error> cause) {
  auto parent_deadline = parent.Deadline();
  // The parent ends no later, so no further timer is needed, and the given cause is not used. With
  // the parent due at 5 s, asking for 8 s leaves the deadline at 5 s.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  Clock& clock = parent.clock();
  auto child = ContextAccess::NewChild(parent, clock, deadline);
  auto remaining = deadline - clock.Now();
  if (remaining <= Clock::TimePoint::duration::zero()) {
    child->End(Error(ErrDeadlineExceeded), std::move(cause));
  } else {
    // The clock's queue holds this callback; a strong pointer would keep a dropped context alive
    // until its deadline.
    std::weak_ptr<ContextState> weak = child;
    Timer timer = clock.AfterFunc(remaining, [weak, cause] {
      if (auto locked = weak.lock()) locked->End(Error(ErrDeadlineExceeded), cause);
    });
    std::unique_lock lock(child->mu);
    // The context may have ended since the timer was armed. End then found no deadline_timer to
    // stop, so it is stopped here, outside the child's lock.
    if (child->done.load()) {
      lock.unlock();
      timer.Stop();
    } else {
      child->deadline_timer = std::move(timer);
    }
  }
  return {ContextAccess::Make(child), CancelFunc(child)};
}

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                              std::optional<Error> cause) {
  auto deadline = parent.clock().Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(timeout);
  return WithDeadline(parent, deadline, std::move(cause));
}

// A fresh root keeps just the clock: no deadline, and no link to the parent's end.
Context WithoutCancel(const Context& parent) { return Context::Background(parent.clock()); }

Context WithClock(const Context& parent, Clock& clock) {
  if (!ContextAccess::State(parent)->can_end) return Context::Background(clock);
  // The deadline is copied but no timer is armed on the new clock; the end still comes through the
  // parent, by the parent's clock.
  return ContextAccess::Make(ContextAccess::NewChild(parent, clock, parent.Deadline()));
}

}  // namespace trelm::base
