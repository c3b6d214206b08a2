/*
 * Runs named background work, contains what it throws, and turns the names of crashed workers into
 * a status warning. Work gets a thread of its own through start or goes to the shared periodic
 * jobs; a crash on either path ends in contain, which records the name and logs it under the
 * registry's mutex. stopped() hands out those names, and stoppedWorkersWarning joins them with
 * their texts from the loss table.
 */
#include "supervisor/lifecycle/workers.h"

#include <array>
#include <utility>

#include "base/crash_text.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace trelm::supervisor::detail {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kWorkerLoss = {{
    {"mutation-engine", "switching servers does not work"},
    {"tailscale-bypass", "the Tailscale bypass stays on its fallback table"},
    {"transport-failover",
     "trelm no longer moves to the backup transport (traffic is still blocked, not leaked, "
     "when the tunnel is down)"},
    {"direct-egress-repair", "the direct route is no longer repaired"},
    {"rule-history", "rule usage is no longer counted"},
    {"server-bypass-refollow", "trelm no longer follows the server to a new IP address"},
    {"server-bypass-route-repair",
     "the route to the server is no longer repaired after sleep or a network change"},
    {"china-list-refresh", "the China list is no longer refreshed"},
    {"routes-ready-repair", "routes left half-installed are no longer repaired"},
    {"router-server-list", "changes to the router's server list no longer update LAN forwarding"},
}};

}  // namespace

workerRegistry::~workerRegistry() {
  std::vector<base::Thread> threads;
  {
    // The threads are moved out under the lock but joined without it: a worker that crashes during
    // shutdown needs mu_ in contain, and a join under the lock would then never end.
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
  }
  for (auto& thread : threads) thread.Join();
}

void workerRegistry::start(const base::Context& ctx, std::string name,
                           std::function<void(const base::Context&)> body) {
  // A worker that crashes at once waits for this lock in contain until its thread is stored.
  std::lock_guard lock(mu_);
  // The context and name are captured by copy because the thread outlives this call. Capturing
  // `this` works because the destructor joins the thread before the members go.
  threads_.emplace_back(base::ThreadName{name}, [this, ctx, name, body = std::move(body)] {
    try {
      body(ctx);
    } catch (...) {
      // Catches a throw of whatever type, even a plain int, so it is recorded instead of leaving
      // the thread's body.
      contain(name, std::current_exception());
    }
  });
}

periodicJob workerRegistry::every(const base::Context& ctx, std::string name,
                                  std::chrono::nanoseconds period,
                                  std::function<void(const base::Context&)> run) {
  // The periodic jobs are given no name, so the crash callback carries it. The callback also holds
  // `this`, which is why periodic_ has to be destroyed before the mutex and the list that contain
  // uses.
  return periodic_.every(ctx, period, std::move(run),
                         [this, name = std::move(name)](const std::exception_ptr& crash) {
                           contain(name, crash);
                         });
}

periodicJob workerRegistry::nowAndEvery(const base::Context& ctx, std::string name,
                                        std::chrono::nanoseconds period,
                                        std::function<void(const base::Context&)> run) {
  return periodic_.nowAndEvery(ctx, period, std::move(run),
                               [this, name = std::move(name)](const std::exception_ptr& crash) {
                                 contain(name, crash);
                               });
}

periodicJob workerRegistry::everyWhileBusy(const base::Context& ctx, std::string name,
                                           std::chrono::nanoseconds period,
                                           std::function<bool(const base::Context&)> run) {
  return periodic_.everyWhileBusy(ctx, period, std::move(run),
                                  [this, name = std::move(name)](const std::exception_ptr& crash) {
                                    contain(name, crash);
                                  });
}

periodicJob workerRegistry::afterEach(
    const base::Context& ctx, std::string name, std::chrono::nanoseconds first,
    std::function<std::chrono::nanoseconds(const base::Context&)> run) {
  return periodic_.afterEach(ctx, first, std::move(run),
                             [this, name = std::move(name)](const std::exception_ptr& crash) {
                               contain(name, crash);
                             });
}

void workerRegistry::contain(const std::string& name, const std::exception_ptr& crash) {
  // Taken before the lock, so other callers do not wait while the stack is collected.
  const std::string stack = base::CurrentStack();
  // Recorded and logged in one lock hold, so the log lists crashes in the recorded order.
  std::lock_guard lock(mu_);
  // One entry for each crash: two workers started under the same name are listed twice if both
  // crash.
  panicked_.push_back(name);
  base::Log(
      "the background worker {} panicked and was contained (that worker stops here; the rest "
      "of trelm keeps running): {}\n{}",
      base::Quote(name), base::ThrownValue(crash), stack);
}

std::vector<std::string> workerRegistry::stopped() const {
  // The result is a copy made under the lock, so a later crash does not change a list the caller
  // already holds.
  std::lock_guard lock(mu_);
  return panicked_;
}

// Matches the exact name. The view points into the constant table, so it stays valid however
// short-lived the argument is.
std::string_view workerLoss(std::string_view name) {
  for (const auto& [worker, loss] : kWorkerLoss) {
    if (worker == name) return loss;
  }
  return {};
}

std::optional<stats::Warning> stoppedWorkersWarning(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& name : names) {
    const std::string_view loss = workerLoss(name);
    // A name without a loss text stands alone: "custom-loop" and "rule-history" become
    // "custom-loop; rule-history (rule usage is no longer counted)".
    parts.push_back(loss.empty() ? name : name + " (" + std::string(loss) + ")");
  }
  return stats::Warning{
      .Name = "background_worker_stopped",
      .Severity = "warn",
      .Detail = "a background task stopped after an internal error: " + base::JoinStrings(parts, "; "),
      .Hint = "turn protection off and on again to restart it (trelm down, then trelm up); the "
              "error and its stack are in the trelm log",
      .Workers = names,
  };
}

void withStoppedWorkers(std::vector<stats::Warning>& warnings,
                        const std::vector<std::string>& stopped) {
  if (auto warning = stoppedWorkersWarning(stopped)) warnings.push_back(std::move(*warning));
}

}  // namespace trelm::supervisor::detail
