/*
 * Polls `answers` until it says yes, the deadline passes or the wait is cut short; the clock is
 * read after asking, so it runs at least once.
 */
#include "cli/guardian/guardian_answer_wait.h"

#include <chrono>

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartAnswerWait = 10s;
constexpr auto kDialEvery = 200ms;

}  // namespace

bool guardianAnswersWithin(const base::Context& ctx, const std::function<bool()>& answers) {
  const auto deadline = ctx.clock().Now() + kStartAnswerWait;
  while (true) {
    if (answers()) return true;
    if (ctx.clock().Now() >= deadline || !ctx.Wait(kDialEvery)) return false;
  }
}

}  // namespace trelm::cli
