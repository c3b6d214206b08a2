/*
 * Feeds one wrapped probe a fixed sequence of answers and checks the running change count after
 * each, since the wrapper's behaviour depends on the answer before.
 */
#include "supervisor/run/repair_phase.h"

#include <gtest/gtest.h>

namespace trelm::supervisor::detail {
namespace {

// The egress cache is refreshed when the direct route's state moves, not on every tick.
TEST(NoticingRouteChanges, TellsOnlyWhenTheAnswerMoves) {
  struct Step {
    std::string name;
    base::Result<RouteProbe> answer;
    int want_changes;
  };
  // want_changes is cumulative. The two lookup failures carry different messages yet leave the
  // count at 2, and the unknown answer differs from a failure even though neither is good, which
  // brings it to 3.
  const Step steps[] = {
      {"first answer", RouteProbe{.good = true, .known = true}, 0},
      {"same", RouteProbe{.good = true, .known = true}, 0},
      {"broken", RouteProbe{.good = false, .known = true}, 1},
      {"still broken", RouteProbe{.good = false, .known = true}, 1},
      {"lookup failed", base::Fail(base::Error("route get: boom")), 2},
      {"failed again", base::Fail(base::Error("route get: other")), 2},
      {"unknown", RouteProbe{.good = false, .known = false}, 3},
      {"good again", RouteProbe{.good = true, .known = true}, 4},
  };
  std::size_t next = 0;
  int changes = 0;
  const routeProbe probe = noticingRouteChanges(
      [&](const base::Context&) { return steps[next].answer; }, [&] { ++changes; });
  for (; next < std::size(steps); ++next) {
    const auto seen = probe(base::Context::Background());
    EXPECT_EQ(seen.has_value(), steps[next].answer.has_value()) << steps[next].name;
    EXPECT_EQ(changes, steps[next].want_changes) << steps[next].name;
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
