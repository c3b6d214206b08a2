// The reconcile loop: at a paced interval it observes the machine, decides what would bring it
// back to the desired state, runs at most one action under the mutation slot, and leaves the
// round as the status's reconcile report. Rounds that keep finding the same thing are spaced
// further apart, up to 600 s.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "guardian/reconcile/decision.h"
#include "guardian/manager/reconcile_port.h"
#include "guardian/reconcile/wait.h"
#include "guardianapi/status.h"

namespace trelm::guardian::reconcile {

using Observation = std::function<ObservedState(const base::Context&)>;
using Pacing = std::function<std::chrono::nanoseconds(std::int64_t unchanged_rounds)>;

// A round is kept as the report the status publishes; the manager stamps its time when it
// records it.
struct RoundResult {
  guardianapi::ReconcileReport round;
  bool stop = false;
  bool panicked = false;
};

struct Execution {
  guardianapi::ReconcileExecution record;
  std::string detail;
};

// Equal hold, actions, scan, unobservable list and execution (action, outcome, error); the
// time and the count of unchanged rounds are not compared.
bool SameReconcileRound(const guardianapi::ReconcileReport& a, const guardianapi::ReconcileReport& b);

std::string FormatReconcileActions(const std::vector<std::string>& actions);
std::string FormatHeld(const std::string& held);
std::string FormatCoreScan(const guardianapi::ReconcileCoreScan& scan);
std::string FormatObserved(const ObservedState& observed);
std::string FormatExecutionError(const std::string& error);

class Reconciler {
 public:
  // Timers run on the loop context's clock; clocks give the wall and monotonic readings of
  // the waits, start_core_now the wall time the start budget is judged by.
  Reconciler(ReconcilePort& target, WakeSignal& wake, WaitClocks clocks = SystemWaitClocks(),
             std::chrono::nanoseconds wall_clock_poll = kReconcileWallClockPoll);
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Runs until ctx ends.
  void Run(const base::Context& ctx, const Observation& observe);
  void RunWithPacing(const base::Context& ctx, const Observation& observe, const Pacing& pacing);

  RoundResult RunRound(const base::Context& ctx, const Observation& observe, const guardianapi::ReconcileReport& previous,
                       int consecutive_panics);
  ReconcileDecision ReconcileOnce(const base::Context& ctx, const ObservedState& observed);
  std::optional<guardianapi::ReconcileExecution> ExecuteReconcileAction(const base::Context& ctx,
                                                                        const ReconcileDecision& decision);
  Execution ExecuteUnderMutationSlot(const base::Context& ctx, const std::string& action);

 private:
  struct Fences {
    bool recovery_blocked = false;
    bool ownership_uncertain = false;
  };
  // A barrier the round saw is handed to the manager while the slot is held (see
  // ReconcileSlot::HoldLeftBarrier).
  std::optional<Fences> ReadMutationFences(const base::Context& ctx, const ObservedState& observed);
  Execution ExecuteStartCore(const base::Context& ctx, ReconcileSlot& slot);
  guardianapi::ReconcileReport Round(const base::Context& ctx, const Observation& observe,
                                     const guardianapi::ReconcileReport& previous, bool& stop);

  ReconcilePort& target_;
  WakeSignal& wake_;
  WaitClocks clocks_;
  std::chrono::nanoseconds poll_;
};

}  // namespace trelm::guardian::reconcile
