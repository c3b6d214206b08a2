/*
 * Runs path recoveries one at a time on a worker thread, with at most one more request waiting
 * behind the active one. Requests, fences and shutdown change the state under mu_ and cancel the
 * running attempt; the worker then settles what follows: stop, park the waiting request, run it,
 * or retry after a backoff. While fences_ is above zero requests are only queued, and the end of
 * the last fence lets the waiting one go on. Host callbacks, cancels and logging are collected in
 * an After and run once mu_ is released. Shutdown refuses new requests and signals drained when no
 * attempt is left.
 */
#include "guardian/recovery/scheduler.h"

#include <utility>

#include "base/log.h"
#include "guardian/contract/errors.h"
#include "guardian/recovery/retry.h"
#include "guardian/recovery/snapshot.h"

namespace trelm::guardian {
namespace {

bool Finished(const guardianapi::RecoverySnapshot& snapshot) {
  return snapshot.State == "succeeded" || snapshot.State == "failed";
}

}  // namespace

PathRecoveryScheduler::PathRecoveryScheduler(PathRecoveryHost& host, PathRecoverySchedulerOptions options)
    : host_(host),
      clock_(options.Clock ? options.Clock : &base::RealClock()),
      newContext_(std::move(options.NewContext)),
      retryWait_(std::move(options.RetryWait)),
      current_(idlePathRecoverySnapshot()) {
  if (!newContext_) {
    newContext_ = [clock = clock_] {
      return base::WithTimeout(base::Context::Background(*clock), kPathRecoveryAttemptLimit);
    };
  }
  if (!retryWait_) retryWait_ = waitForPathRecoveryRetry;
  // The worker starts last, since work() uses the members set above.
  worker_ = base::Thread([this] { work(); });
}

PathRecoveryScheduler::~PathRecoveryScheduler() { Close(); }

void PathRecoveryScheduler::Close() {
  beginPathRecoveryShutdown();
  {
    // Setting the flag under mu_ keeps the worker from missing the notify between its test and its
    // sleep. The shutdown above has already cancelled a running attempt, and the Joinable test
    // lets the destructor follow an explicit Close.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  if (worker_.Joinable()) worker_.Join();
}

std::string PathRecoveryScheduler::desiredState() { return host_.PublishedStatus().Desired; }

// Must be called without mu_ held: announceChange locks it, and the cancel and the host's methods
// run foreign code.
void PathRecoveryScheduler::runAfter(After after) {
  if (after.cancel) (*after.cancel)();
  if (after.log) logRecoverySnapshot(*after.log);
  if (after.incident) {
    const auto& failed = *after.incident;
    host_.RecordPathRecoveryIncident(fmt::format("recovery:{}:{}", failed.Stage, failed.LastErrorCode),
                                     failed.Stage, failed.LastErrorCode);
  }
  if (after.changed) announceChange();
}

// The daemon takes its status down once waitForPathRecoveries returns, so an announcement
// never starts after the drained signal and the signal's waiters wait for one in flight.
void PathRecoveryScheduler::announceChange() {
  {
    // The test of closed_ and the count go under one lock, so waitForPathRecoveries either sees
    // this announcement or it does not start. The host is then called without mu_, which leaves it
    // free to ask for the current snapshot.
    std::lock_guard lock(mu_);
    if (closed_) return;
    ++announcing_;
  }
  host_.PathRecoveryChanged();
  std::lock_guard lock(mu_);
  --announcing_;
  drained_.notify_all();
}

pathRecoveryTransaction PathRecoveryScheduler::newPathRecoveryTransactionLocked(
    const guardianapi::RecoveryRequest& request) {
  return pathRecoveryTransaction{
      .request = request,
      .snapshot = acceptedPathRecoverySnapshot(++sequence_, request, now()),
  };
}

void PathRecoveryScheduler::replacePendingLocked(pathRecoveryTransaction transaction) {
  // The protection held by the request being replaced is handed on before the assignment below
  // destroys it.
  if (pending_) transferPathRecoveryProtection(transaction, *pending_);
  pending_ = std::move(transaction);
}

// Answers with the snapshot of an equal request where there is one, and otherwise queues, ignores
// or starts a new one. The worker does the recovery later, so the answer shows a request taken in,
// not its result.
base::Result<guardianapi::RecoverySnapshot> PathRecoveryScheduler::RequestPathRecovery(
    const guardianapi::RecoveryRequest& request) {
  auto valid = guardianapi::ValidateRecoveryRequest(request.Reason, request.Generation);
  if (!valid) return base::Fail(valid.error());
  const std::string& generation = valid->Generation;
  After after;
  guardianapi::RecoverySnapshot answer;
  {
    std::lock_guard lock(mu_);
    // The generation is noted even when the request is then refused or matched to an earlier one.
    if (!generation.empty()) networkGeneration_ = generation;
    if (!accepting_) return base::Fail(ErrPathRecoveryShuttingDown);
    if (pending_ && pending_->request.Generation == generation) return pending_->snapshot;
    const bool same_as_current = current_.Generation == generation;
    // A request without a generation joins an active recovery that has none either, but not under
    // a fence, where it is queued anew.
    if (active_ && same_as_current && !(fences_ > 0 && generation.empty())) return current_;
    // A finished result is reused only for a named generation. Asking again for "gen-2" after it
    // succeeded returns that success, while a request with no generation runs again.
    if (!generation.empty() && same_as_current && Finished(current_)) return current_;

    pathRecoveryTransaction transaction = newPathRecoveryTransactionLocked(*valid);
    answer = transaction.snapshot;
    // A request that only replaces the waiting one while an attempt runs shows nothing new.
    after.changed = !active_ || fences_ > 0;
    if (active_) {
      if (fences_ > 0) current_ = transaction.snapshot;
      replacePendingLocked(std::move(transaction));
      // Cancelling ends the running attempt or its backoff, after which the worker takes the
      // request just queued.
      after.cancel = cancel_;
    } else if (fences_ > 0) {
      current_ = transaction.snapshot;
      replacePendingLocked(std::move(transaction));
    } else if (desiredState() == "off") {
      answer = ignoredPathRecoverySnapshot(std::move(transaction.snapshot), now());
      current_ = answer;
      after.log = answer;
    } else {
      current_ = transaction.snapshot;
      startLocked(std::move(transaction));
    }
  }
  runAfter(std::move(after));
  return answer;
}

// Called only while nothing is active, so start_ cannot overwrite a task still to be picked up.
// active_ is set here, not by the worker, so a request arriving in between is queued.
void PathRecoveryScheduler::startLocked(pathRecoveryTransaction transaction) {
  start_ = nextTaskLocked(std::move(transaction));
  active_ = true;
  work_.notify_all();
}

PathRecoveryScheduler::Task PathRecoveryScheduler::nextTaskLocked(pathRecoveryTransaction transaction) {
  base::CancelableContext made = newContext_();
  // Kept under the same lock that hands out the task, so a fence or shutdown can cancel it even
  // before the worker has begun.
  cancel_ = made.cancel;
  return Task{.ctx = made.ctx, .cancel = made.cancel, .transaction = std::move(transaction)};
}

guardianapi::RecoverySnapshot PathRecoveryScheduler::CurrentPathRecovery() {
  std::lock_guard lock(mu_);
  return current_;
}

PathRecoveryStatus PathRecoveryScheduler::currentPathRecoveryStatus() {
  std::lock_guard lock(mu_);
  return {.Snapshot = current_, .NetworkGeneration = networkGeneration_};
}

void PathRecoveryScheduler::publishCorePathRecovery(std::string_view id,
                                                    const coreapi::PathRecoverySnapshot& progress) {
  std::lock_guard lock(mu_);
  // Late progress of an attempt that is fenced or no longer current must not overwrite the newer
  // snapshot.
  if (fences_ > 0 || current_.RecoveryID != id) return;
  current_ = progressPathRecoverySnapshot(std::move(current_), progress, now());
}

// Puts the attempt a fence is about to cancel back in the queue, rebuilt from current_. A request
// already waiting takes precedence, and a kOther transition does not requeue a recovery without a
// generation.
void PathRecoveryScheduler::queueInterruptedPathRecoveryLocked(pathRecoveryTransition kind) {
  if (!active_ || pending_ || current_.RecoveryID.empty()) return;
  if (kind == pathRecoveryTransition::kOther && current_.Generation.empty()) return;
  pending_ = pathRecoveryTransaction{
      .request = {.Reason = current_.Reason, .Generation = current_.Generation},
      .snapshot = requeuedPathRecoverySnapshot(current_, now()),
  };
}

// Fences nest, so each call needs its own endPathRecoveryTransition. With two open, the first end
// leaves fences_ at 1 and starts nothing; the second brings it to 0 and releases the waiting
// request.
void PathRecoveryScheduler::beginPathRecoveryTransition(pathRecoveryTransition kind) {
  After after;
  {
    std::lock_guard lock(mu_);
    ++fences_;
    queueInterruptedPathRecoveryLocked(kind);
    if (kind == pathRecoveryTransition::kOther && pending_) {
      current_ = pending_->snapshot;
      after.changed = true;
    }
    after.cancel = cancel_;
  }
  runAfter(std::move(after));
}

void PathRecoveryScheduler::endPathRecoveryTransition() {
  const bool off = desiredState() == "off";  // read before taking the lock
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = endPathRecoveryTransitionLocked(off);
  }
  if (changed) announceChange();
}

bool PathRecoveryScheduler::endPathRecoveryTransitionLocked(bool off) {
  if (fences_ > 0) --fences_;
  // Only the end of the last fence sets this. An attempt still winding down reads it in
  // commonEndLocked, when it takes the waiting request.
  if (fences_ == 0) resolveOff_ = off;
  if (fences_ > 0 || !accepting_) return false;
  if (!pending_) {
    if (!active_) resolveOff_ = false;
    return false;
  }
  if (active_) return false;  // its task takes the pending one when its attempt ends
  pathRecoveryTransaction taken = std::move(*pending_);
  pending_.reset();
  if (resolveOff_) {
    resolveOff_ = false;
    current_ = ignoredPathRecoverySnapshot(std::move(taken.snapshot), now());
    return true;
  }
  current_ = taken.snapshot;
  startLocked(std::move(taken));
  return true;
}

bool PathRecoveryScheduler::pathRecoveryBusy() {
  std::lock_guard lock(mu_);
  return fences_ > 0 || active_;
}

void PathRecoveryScheduler::sendDrainedLocked() {
  if (closed_) return;
  closed_ = true;
  drained_.notify_all();
}

// May be called again, as Close does: accepting_ stays false and the drained signal is sent once.
// With an attempt active, the signal is left to the worker when that attempt settles.
void PathRecoveryScheduler::beginPathRecoveryShutdown() {
  After after;
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    pending_.reset();
    resolveOff_ = false;
    if (!active_) sendDrainedLocked();
    after.cancel = cancel_;
  }
  runAfter(std::move(after));
}

base::Status PathRecoveryScheduler::waitForPathRecoveries(const base::Context& ctx) {
  // Registered before mu_ is taken because the callback locks it. Taking the lock there keeps the
  // notify from falling between the waiter's test and its sleep.
  auto woken = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    drained_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto settled = [&] { return closed_ && announcing_ == 0; };
  drained_.wait(lock, [&] { return settled() || ctx.Done(); });
  // A drain that completes just as ctx ends still counts as Ok.
  if (settled()) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

void PathRecoveryScheduler::retireCompletedPathRecovery() {
  std::lock_guard lock(mu_);
  if (!active_ && !pending_ && Finished(current_)) current_ = idlePathRecoverySnapshot();
}

bool PathRecoveryScheduler::retireFailedPathRecovery(std::string_view reason) {
  if (host_.PublishedStatus().ProtectionState != "protected") return false;
  guardianapi::RecoverySnapshot retired;
  {
    std::lock_guard lock(mu_);
    if (active_ || pending_ || current_.State != "failed") return false;
    // The failed snapshot is moved out so that it can be logged after mu_ is released.
    retired = std::exchange(current_, idlePathRecoverySnapshot());
  }
  base::Log("guardian_path_recovery_retired id={} stage={} error_code={} attempt={} reason={}",
            retired.RecoveryID, retired.Stage, retired.LastErrorCode, retired.Attempt, reason);
  return true;
}

void PathRecoveryScheduler::work() {
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [this] { return start_.has_value() || stopping_; });
    // A task handed over before stopping_ was set is still run and settled, which shutdown needs
    // for its drained signal.
    if (!start_) return;
    Task task = std::move(*start_);
    start_.reset();
    lock.unlock();
    runPathRecovery(std::move(task));
    lock.lock();
  }
}

// Follows a whole chain of attempts, retries and replacements alike, without going back to work().
// active_ stays true from one link to the next, so no second task can start meanwhile.
void PathRecoveryScheduler::runPathRecovery(Task task) {
  std::optional<Task> next = std::move(task);
  while (next) {
    Task& running = *next;
    const std::string id = running.transaction.snapshot.RecoveryID;
    bool shown = false;
    {
      std::lock_guard lock(mu_);
      // A fence may have come up since the handover and put a queued snapshot in current_; it is
      // not overwritten then.
      if (fences_ == 0 && current_.RecoveryID == id) {
        current_ = runningPathRecoverySnapshot(running.transaction.snapshot, now());
        shown = true;
      }
    }
    if (shown) announceChange();
    guardianapi::RecoverySnapshot outcome = host_.ExecutePathRecovery(running.ctx, running.transaction);
    running.cancel();
    logRecoverySnapshot(outcome);
    After after{.changed = true};
    std::optional<Task> following;
    {
      std::unique_lock lock(mu_);
      following = settleAttemptLocked(lock, running, outcome, after);
    }
    runAfter(std::move(after));
    // The reference running points into next, so this assignment has to come after its last use.
    next = std::move(following);
  }
}

void PathRecoveryScheduler::becomeInactiveLocked() {
  active_ = false;
  resolveOff_ = false;
}

void PathRecoveryScheduler::endTaskForShutdownLocked() {
  pending_.reset();
  active_ = false;
  sendDrainedLocked();
}

// Leaves the waiting request in place: with active_ false, the end of the last fence starts it.
void PathRecoveryScheduler::endTaskForFenceLocked(const pathRecoveryTransaction& transaction) {
  if (pending_) transferPathRecoveryProtection(*pending_, transaction);
  active_ = false;
  if (pending_) current_ = pending_->snapshot;
}

// Settles a finished attempt in a fixed order: shutdown first, then a fence, then a waiting
// request, and a retry only when none of these applies. An incident is recorded only for a failure
// that is not retried.
std::optional<PathRecoveryScheduler::Task> PathRecoveryScheduler::settleAttemptLocked(
    std::unique_lock<std::mutex>& lock, Task& task, const guardianapi::RecoverySnapshot& outcome,
    After& after) {
  if (current_.RecoveryID == task.transaction.snapshot.RecoveryID) current_ = outcome;
  // The attempt is over, so its cancel must not be handed to later requests.
  cancel_.reset();
  if (!accepting_) {
    endTaskForShutdownLocked();
    return std::nullopt;
  }
  if (fences_ > 0) {
    endTaskForFenceLocked(task.transaction);
    return std::nullopt;
  }
  if (pending_) return commonEndLocked(task, after);
  if (!shouldRetryPathRecovery(desiredState(), task.transaction, outcome)) {
    becomeInactiveLocked();
    if (outcome.State == "failed") after.incident = outcome;
    return std::nullopt;
  }
  return retryLocked(lock, task, outcome, after);
}

std::optional<PathRecoveryScheduler::Task> PathRecoveryScheduler::retryLocked(
    std::unique_lock<std::mutex>& lock, Task& task, const guardianapi::RecoverySnapshot& outcome,
    After& after) {
  // The delay is taken from the attempt that just failed, before its snapshot is replaced: attempt
  // 3 waits 400 ms.
  const auto delay = pathRecoveryRetryBackoff(task.transaction.snapshot.Attempt);
  task.transaction.snapshot = queuedPathRecoveryRetrySnapshot(outcome, now());
  current_ = task.transaction.snapshot;
  base::CancelableContext wait = base::WithCancel(base::Context::Background(*clock_));
  // active_ stays true while the lock is dropped, so a new request is queued and ends the backoff
  // through this cancel.
  cancel_ = wait.cancel;
  lock.unlock();
  announceChange();
  base::Status waited = retryWait_(wait.ctx, delay);
  wait.cancel();
  lock.lock();
  cancel_.reset();
  // All of this may have changed during the backoff and is read again under the lock.
  const bool undisturbed = accepting_ && fences_ == 0 && !pending_;
  if (waited && undisturbed && desiredState() == "on") {
    Task next = nextTaskLocked(std::move(task.transaction));
    current_ = next.transaction.snapshot;
    return next;
  }
  // The wait failed with nothing else to do, so the failed outcome goes back in place of the
  // queued retry.
  if (!waited && undisturbed) {
    if (current_.RecoveryID == task.transaction.snapshot.RecoveryID) current_ = outcome;
    becomeInactiveLocked();
    return std::nullopt;
  }
  return commonEndLocked(task, after);
}

std::optional<PathRecoveryScheduler::Task> PathRecoveryScheduler::commonEndLocked(Task& task, After& after) {
  // Tested again for retryLocked, which comes here after having released the lock.
  if (!accepting_) {
    endTaskForShutdownLocked();
    return std::nullopt;
  }
  if (fences_ > 0) {
    endTaskForFenceLocked(task.transaction);
    return std::nullopt;
  }
  if (!pending_) {
    becomeInactiveLocked();
    return std::nullopt;
  }
  pathRecoveryTransaction taken = std::move(*pending_);
  pending_.reset();
  transferPathRecoveryProtection(taken, task.transaction);
  // Protection was off when the last fence ended, so the waiting request is closed as ignored
  // instead of run.
  if (resolveOff_) {
    becomeInactiveLocked();
    current_ = ignoredPathRecoverySnapshot(std::move(taken.snapshot), now());
    after.log = current_;
    return std::nullopt;
  }
  Task next = nextTaskLocked(std::move(taken));
  current_ = next.transaction.snapshot;
  return next;
}

}  // namespace trelm::guardian
