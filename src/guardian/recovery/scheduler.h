// The Guardian's network path recovery scheduler. At most one recovery runs, on the
// scheduler's one worker, and at most one waits behind it; equal requests coalesce; a failed
// recovery after an underlay change is retried with back-off; the protection manager's other
// transitions open fences that cancel the running attempt and re-queue what they interrupt;
// shutdown stops and drains; a finished recovery's snapshot is retired once protection is good.
//
// Lock order: the scheduler's lock is taken before the status lock (the host's Status), never
// while it is held; cancel operations run after the scheduler's lock is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "coreapi/records.h"
#include "guardian/contract/controller.h"
#include "guardian/recovery/transaction.h"
#include "guardian/underlay/observer.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

// Each attempt's own budget, tied to no caller.
inline constexpr std::chrono::seconds kPathRecoveryAttemptLimit{60};

// What the scheduler needs of the protection manager.
class PathRecoveryHost {
 public:
  virtual ~PathRecoveryHost() = default;
  // The published status (its desired and protection states); takes the status lock.
  virtual guardianapi::Status PublishedStatus() = 0;
  // One attempt; every failure is inside the snapshot it returns.
  virtual guardianapi::RecoverySnapshot ExecutePathRecovery(const base::Context& ctx,
                                                           pathRecoveryTransaction& transaction) = 0;
  virtual void RecordPathRecoveryIncident(std::string_view signature, std::string_view stage,
                                          std::string_view code) = 0;
  // The recovery shown in the status changed state; called without the scheduler's lock, so
  // the status may be composed again at once.
  virtual void PathRecoveryChanged() {}
};

struct PathRecoverySchedulerOptions {
  base::Clock* Clock = nullptr;
  // The token of one attempt; by default a fresh one ending kPathRecoveryAttemptLimit ahead.
  std::function<base::CancelableContext()> NewContext;
  // The wait before a retry; by default waitForPathRecoveryRetry.
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> RetryWait;
};

class PathRecoveryScheduler final : public underlay::RecoveryRequester {
 public:
  PathRecoveryScheduler(PathRecoveryHost& host, PathRecoverySchedulerOptions options = {});
  // Close() first when the host goes before the scheduler.
  ~PathRecoveryScheduler() override;
  PathRecoveryScheduler(const PathRecoveryScheduler&) = delete;
  PathRecoveryScheduler& operator=(const PathRecoveryScheduler&) = delete;

  // Never waits for the recovery: the snapshot of the accepted, joined or settled request.
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const guardianapi::RecoveryRequest& request);
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const base::Context&, const guardianapi::RecoveryRequest& request) override {
    return RequestPathRecovery(request);
  }
  guardianapi::RecoverySnapshot CurrentPathRecovery();
  PathRecoveryStatus currentPathRecoveryStatus();
  // The Core's progress, shown while no fence is open and `id` is the current recovery.
  void publishCorePathRecovery(std::string_view id, const coreapi::PathRecoverySnapshot& progress);

  void beginPathRecoveryTransition(pathRecoveryTransition kind);
  void endPathRecoveryTransition();
  bool pathRecoveryBusy();

  void beginPathRecoveryShutdown();
  base::Status waitForPathRecoveries(const base::Context& ctx);
  // Shuts down and ends the worker; after it the host is never called again.
  void Close();

  void retireCompletedPathRecovery();
  // Only while protection is "protected" and nothing is active or pending.
  bool retireFailedPathRecovery(std::string_view reason);

 private:
  struct Task {
    base::Context ctx;
    base::CancelFunc cancel;
    pathRecoveryTransaction transaction;
  };
  // Work to do once the lock is released.
  struct After {
    std::optional<base::CancelFunc> cancel;
    std::optional<guardianapi::RecoverySnapshot> log;
    std::optional<guardianapi::RecoverySnapshot> incident;
    bool changed = false;
  };

  base::TimePoint now() const { return clock_->Now(); }
  // The status's desired state: read with or without the scheduler's lock, never under the
  // status lock.
  std::string desiredState();
  pathRecoveryTransaction newPathRecoveryTransactionLocked(const guardianapi::RecoveryRequest& request);
  void replacePendingLocked(pathRecoveryTransaction transaction);
  void queueInterruptedPathRecoveryLocked(pathRecoveryTransition kind);
  // Marks the recovery active and hands it to the worker.
  void startLocked(pathRecoveryTransaction transaction);
  void sendDrainedLocked();
  void runAfter(After after);
  void announceChange();
  // Whether the fence's end changed the shown recovery.
  bool endPathRecoveryTransitionLocked(bool off);

  void work();
  void runPathRecovery(Task task);
  // After an attempt: the next task to run, or nothing when the worker is done.
  std::optional<Task> settleAttemptLocked(std::unique_lock<std::mutex>& lock, Task& task,
                                          const guardianapi::RecoverySnapshot& outcome, After& after);
  std::optional<Task> retryLocked(std::unique_lock<std::mutex>& lock, Task& task,
                                  const guardianapi::RecoverySnapshot& outcome, After& after);
  std::optional<Task> commonEndLocked(Task& task, After& after);
  void endTaskForFenceLocked(const pathRecoveryTransaction& transaction);
  void endTaskForShutdownLocked();
  void becomeInactiveLocked();
  Task nextTaskLocked(pathRecoveryTransaction transaction);

  PathRecoveryHost& host_;
  base::Clock* clock_;
  std::function<base::CancelableContext()> newContext_;
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> retryWait_;

  std::mutex mu_;  // pathRecoveryMu: guards everything below
  guardianapi::RecoverySnapshot current_;
  std::optional<pathRecoveryTransaction> pending_;
  std::optional<base::CancelFunc> cancel_;
  std::uint64_t sequence_ = 0;
  std::string networkGeneration_;
  bool accepting_ = true;
  bool active_ = false;
  int fences_ = 0;
  bool resolveOff_ = false;
  bool closed_ = false;  // the drained signal was sent
  int announcing_ = 0;   // changes being told to the host outside the lock
  std::condition_variable drained_;
  // The worker's hand-over: set by startLocked, taken by the worker.
  std::optional<Task> start_;
  bool stopping_ = false;
  std::condition_variable work_;
  base::Thread worker_;
};

}  // namespace trelm::guardian
