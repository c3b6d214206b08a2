/*
 * Answers path recovery requests at once and carries them out one at a time on its own thread.
 * RequestPathRecovery records a snapshot and fills a single pending slot; Loop empties the slot,
 * calls the core and lets Settle copy the answer into the snapshot. mu_ guards this shared state,
 * and changed_ signals a new request, a finished attempt, shutdown or the end of a waiter's
 * context.
 */
#include "guardian/underlay/path_recovery.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "guardian/contract/errors.h"

namespace trelm::guardian::underlay {
namespace {

base::ZonedTime Now() { return {base::Context::Background().clock().Now(), 0}; }

}  // namespace

// The thread may enter Loop as soon as worker_ is initialised, so the members Loop uses must be
// declared before worker_ in the class.
PathRecovery::PathRecovery(std::shared_ptr<RecoveryRequester> core,
                           std::function<std::string()> desired)
    : core_(std::move(core)),
      desired_(std::move(desired)),
      root_(base::WithCancel(base::Context::Background())),
      worker_([this] { Loop(); }) {}

// Shutdown comes before the join, since an idle Loop would otherwise wait for ever.
PathRecovery::~PathRecovery() {
  BeginShutdown();
  if (worker_.Joinable()) worker_.Join();
}

// Needs mu_ held. A named generation matches in whatever state its snapshot is, so a repeat gets
// the finished result and starts nothing. An empty generation identifies no network, so it joins
// only an attempt that is still accepted or running.
std::optional<guardianapi::RecoverySnapshot> PathRecovery::SameGenerationLocked(
    const std::string& generation) const {
  if (current_.RecoveryID.empty() || current_.Generation != generation) return std::nullopt;
  const bool unfinished = current_.State == "accepted" || current_.State == "running";
  if (unfinished || !generation.empty()) return current_;
  return std::nullopt;
}

guardianapi::RecoverySnapshot PathRecovery::AcceptLocked(const guardianapi::RecoveryRequest& request,
                                                         std::string state, std::string stage) {
  const base::ZonedTime now = Now();
  // Replacing the whole snapshot also clears the attempt count, error code and detail of the
  // previous one. The counter keeps IDs distinct even when two requests read the same clock value.
  current_ = {
      .RecoveryID = fmt::format("recovery-{}-{}", now.time.time_since_epoch().count(), next_id_++),
      .State = std::move(state),
      .Stage = std::move(stage),
      .Reason = request.Reason,
      .Generation = request.Generation,
      .StartedAt = now,
      .UpdatedAt = now,
  };
  return current_;
}

base::Result<guardianapi::RecoverySnapshot> PathRecovery::RequestPathRecovery(
    const base::Context&, const guardianapi::RecoveryRequest& request) {
  auto valid = guardianapi::ValidateRecoveryRequest(request.Reason, request.Generation);
  if (!valid) return base::Fail(valid.error());
  // Asked before mu_ is taken, so the callback does not run under the lock. A missing callback
  // counts as not on.
  const bool on = desired_ && desired_() == "on";
  std::lock_guard lock(mu_);
  if (shutting_down_) return base::Fail(ErrPathRecoveryShuttingDown);
  if (!valid->Generation.empty()) generation_ = valid->Generation;
  if (auto same = SameGenerationLocked(valid->Generation)) return *same;
  if (!on) {
    base::Log("guardian_path_recovery_ignored reason={} generation={}", valid->Reason,
              valid->Generation);
    return AcceptLocked(*valid, "ignored", "off");
  }
  // The latest request wins: if gen-b is still queued when gen-c arrives, only gen-c is run. If
  // gen-b is already running, gen-c waits for it to end.
  pending_ = *valid;
  auto accepted = AcceptLocked(*valid, "accepted", "queued");
  changed_.notify_all();
  return accepted;
}

guardianapi::RecoverySnapshot PathRecovery::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

PathRecoveryStatus PathRecovery::CurrentStatus() {
  std::lock_guard lock(mu_);
  return {.Snapshot = current_, .NetworkGeneration = generation_};
}

void PathRecovery::BeginShutdown() {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    pending_.reset();
    changed_.notify_all();
  }
  // Cancels a core call in progress, after mu_ is released so that nothing the cancel sets off
  // finds it held.
  root_.cancel();
}

base::Status PathRecovery::Wait(const base::Context& ctx) {
  // Registered before mu_ is taken because the callback locks it too. That lock keeps the
  // context's end from slipping between the wait's test and its sleep.
  auto woken = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !running_ || ctx.Done(); });
  if (running_) return base::Fail(ctx.Err().value_or(base::Error("canceled")));
  return base::Ok();
}

void PathRecovery::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return pending_.has_value() || shutting_down_; });
    if (shutting_down_) return;
    guardianapi::RecoveryRequest request = std::move(*pending_);
    pending_.reset();
    running_ = true;
    const std::string id = current_.RecoveryID;
    current_.State = "running";
    current_.Stage = "core_recovery";
    current_.Attempt = 1;
    current_.UpdatedAt = Now();
    lock.unlock();
    // The lock is dropped so that requests and status reads go on during the call. The context is
    // the object's own, so an attempt does not end with its requester's context.
    auto answer = core_->RequestPathRecovery(root_.ctx, request);
    lock.lock();
    running_ = false;
    // A newer request may have replaced the snapshot during the call. The late answer for gen-b
    // must then not overwrite gen-c's "accepted"; the next round takes gen-c.
    if (current_.RecoveryID == id) Settle(answer);
    changed_.notify_all();
  }
}

void PathRecovery::Settle(const base::Result<guardianapi::RecoverySnapshot>& answer) {
  current_.UpdatedAt = Now();
  if (!answer) {
    base::Log("guardian_path_recovery_core_failed id={} err={}", current_.RecoveryID,
              answer.error().message());
    current_.State = "failed";
    current_.Stage = "failed";
    return;
  }
  current_.State = answer->State;
  current_.Stage = answer->Stage;
  current_.LastErrorCode = answer->LastErrorCode;
  current_.Detail = answer->Detail;
  // An answer without an attempt count leaves the 1 set by Loop.
  if (answer->Attempt > 0) current_.Attempt = answer->Attempt;
}

}  // namespace trelm::guardian::underlay
