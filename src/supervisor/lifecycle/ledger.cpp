#include "supervisor/lifecycle/ledger.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/crash_text.h"
#include "base/log.h"
#include "base/quote.h"

namespace trelm::supervisor::detail {
namespace {

// The one-slot result channel a step's thread fills when its action ends; an abandoned
// step fills it later without blocking anyone.
struct StepResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> panic;
};

void logOutcome(const teardownOutcome& outcome) {
  if (outcome.TimedOut) {
    const auto elapsed = std::chrono::round<std::chrono::milliseconds>(outcome.Elapsed);
    base::Log(
        "the teardown step {} did not return within its budget ({}); it is skipped and the "
        "restore continues — that step may not have finished",
        base::Quote(outcome.Name), base::Duration(elapsed));
  } else if (!outcome.Panic.empty()) {
    base::Log("the teardown step {} panicked; it was contained and the restore continues: {}",
              base::Quote(outcome.Name), outcome.Panic);
  }
}

}  // namespace

void teardownLedger::push(std::string name, std::function<void()> fn) {
  pushBounded(std::move(name), base::Duration(0), std::move(fn));
}

void teardownLedger::pushBounded(std::string name, base::Duration budget,
                                 std::function<void()> fn) {
  if (!fn) return;
  std::lock_guard lock(mu_);
  steps_.push_back({std::move(name), budget, std::move(fn)});
}

std::vector<teardownOutcome> teardownLedger::unwind() {
  std::vector<teardownStep> steps;
  {
    std::lock_guard lock(mu_);
    if (unwound_) return {};
    unwound_ = true;
    steps = steps_;
  }
  std::vector<teardownOutcome> outcomes;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    outcomes.push_back(runStep(*step));
    logOutcome(outcomes.back());
  }
  return outcomes;
}

std::vector<std::string> teardownLedger::stepNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& step : steps_) names.push_back(step.name);
  return names;
}

base::Duration teardownLedger::budgetThrough(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i].name != name) continue;
    base::Duration total{0};
    for (std::size_t j = i; j < steps_.size(); ++j) total += budgetOf(steps_[j]);
    return total;
  }
  return base::Duration(0);
}

base::Duration teardownLedger::budgetOf(const teardownStep& step) const {
  return step.budget > base::Duration(0) ? step.budget : default_budget_;
}

teardownOutcome teardownLedger::runStep(const teardownStep& step) const {
  auto result = std::make_shared<StepResult>();
  const auto started = std::chrono::steady_clock::now();
  // Detached on purpose: a step that overruns is abandoned, never waited for. A step that
  // ends lets go of what it captured before it says so: otherwise the last owner of the
  // engine or its loop could be this thread, destroying them while the run goes on or exits.
  std::thread([result, fn = step.fn]() mutable {
    std::string panic;
    try {
      fn();
    } catch (...) {
      panic = base::ThrownValue(std::current_exception()) + "\n" + base::CurrentStack();
    }
    fn = nullptr;
    std::lock_guard lock(result->mu);
    result->panic = std::move(panic);
    result->cv.notify_all();
  }).detach();
  std::unique_lock lock(result->mu);
  const bool ended =
      result->cv.wait_for(lock, budgetOf(step), [&] { return result->panic.has_value(); });
  teardownOutcome outcome{.Name = step.name,
                          .Elapsed = std::chrono::steady_clock::now() - started,
                          .TimedOut = !ended};
  if (ended) outcome.Panic = *result->panic;
  return outcome;
}

}  // namespace trelm::supervisor::detail
