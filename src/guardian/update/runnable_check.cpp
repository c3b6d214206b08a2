/*
 * Runs a program with --version under a time limit and compares what it prints with the expected
 * line. The output is gathered through a callback into a small buffer; afterwards timeout, failed
 * start, bad exit and wrong answer are ruled out in that order, each with its own cause under one
 * error code.
 */
#include "guardian/update/runnable_check.h"

#include <mutex>

#include <fmt/format.h>

#include "base/process.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

// More than any version line; the rest of a chatty program's output is dropped, not kept.
constexpr std::size_t kAnswerLimit = 256;

base::Error notRunnable(std::string_view why) {
  return updateError("update_package_not_runnable", base::Error(std::string(why)));
}

}  // namespace

base::Status ProveRunnable(const base::Context& ctx, const std::string& executable, std::string_view version) {
  std::mutex mu;
  std::string answer;
  auto keep = [&](std::string_view line) {
    std::lock_guard lock(mu);
    // The limit counts text before the added newline: with 250 characters held, a line of 20 gives
    // 6 more plus the newline, and later lines are dropped.
    if (answer.size() < kAnswerLimit) answer.append(line.substr(0, kAnswerLimit - answer.size())).append("\n");
  };
  auto bounded = base::WithTimeout(ctx, kRunnableCheckBound);
  auto ran = base::RunProcess(bounded.ctx, base::ProcessSpec{.path = executable,
                                                             .args = {"--version"},
                                                             .env = std::vector<std::string>{},
                                                             .stdout_to = base::Output::Lines(keep, kAnswerLimit),
                                                             .stderr_to = base::Output::Discard(),
                                                             .new_process_group = true});
  // Taken before cancel(), so that the cancel cannot be mistaken for a timeout, and tested first,
  // so that a program stopped by the bound is not reported as a crash.
  const bool timed_out = bounded.ctx.Err().has_value();
  bounded.cancel();
  if (timed_out) {
    return base::Fail(notRunnable(fmt::format("{} did not answer in time", executable)));
  }
  if (!ran) return base::Fail(notRunnable(fmt::format("{} could not be started: {}", executable, ran.error())));
  if (ran->exit_code != 0) {
    return base::Fail(notRunnable(ran->term_signal != 0
                                      ? fmt::format("{} --version ended by {}", executable, base::SignalName(ran->term_signal))
                                      : fmt::format("{} --version exited with status {}", executable, ran->exit_code)));
  }
  const std::string wanted = fmt::format("trelm version {}\n", version);
  std::lock_guard lock(mu);
  // The whole answer must match: an extra line or a suffix such as "-dev" fails.
  if (answer != wanted) {
    return base::Fail(notRunnable(fmt::format("{} --version answered {:?}, not {:?}", executable, answer, wanted)));
  }
  return base::Ok();
}

}  // namespace trelm::guardian
