// The teardown ledger: every change the Core makes registers a named undo step; the ledger
// runs them once, last registered first, each on its own thread within a time budget, so
// that one stuck or crashing step never stops the rest of the restore.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace trelm::supervisor::detail {

struct teardownStep {
  std::string name;
  base::Duration budget{0};  // zero: the ledger's default
  std::function<void()> fn;
};

struct teardownOutcome {
  std::string Name;
  base::Duration Elapsed{0};
  bool TimedOut = false;
  // The crash value, a newline and the crashed step's stack; empty otherwise.
  std::string Panic;
};

class teardownLedger {
 public:
  static constexpr base::Duration kDefaultBudget = std::chrono::seconds(3);

  explicit teardownLedger(base::Duration default_budget = kDefaultBudget)
      : default_budget_(default_budget) {}

  void push(std::string name, std::function<void()> fn);
  // A missing action is ignored; a step registered once the unwind began never runs.
  void pushBounded(std::string name, base::Duration budget, std::function<void()> fn);
  // Runs the steps from last to first, once per ledger; later calls return nothing.
  std::vector<teardownOutcome> unwind();

  // The names in registration order.
  std::vector<std::string> stepNames() const;
  // The summed budgets of the named step and every step registered after it (all of them
  // run before it), or zero when no step has that name.
  base::Duration budgetThrough(std::string_view name) const;

 private:
  base::Duration budgetOf(const teardownStep& step) const;
  teardownOutcome runStep(const teardownStep& step) const;

  const base::Duration default_budget_;
  mutable std::mutex mu_;
  std::vector<teardownStep> steps_;
  bool unwound_ = false;
};

}  // namespace trelm::supervisor::detail
