/*
 * Checks the two refollow thresholds directly, then replays sequences of healthy and unhealthy
 * ticks through the watch and compares the times at which a refollow ran.
 */
#include "supervisor/pathrecovery/refollow.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace trelm::supervisor::detail {
namespace {

using std::chrono::seconds;

TEST(RefollowTest, TwoMinutesUnhealthyAndFiveMinutesApart) {
  EXPECT_FALSE(shouldRefollowServerBypass(seconds(119), std::nullopt));
  EXPECT_TRUE(shouldRefollowServerBypass(seconds(120), std::nullopt));
  EXPECT_FALSE(shouldRefollowServerBypass(seconds(600), seconds(299)));
  EXPECT_TRUE(shouldRefollowServerBypass(seconds(600), seconds(300)));
}

// Ticks every 30 s with the health given per tick; returns the tick times (in seconds from
// the start) at which a refollow ran.
std::vector<int> Attempts(const std::vector<bool>& healthPerTick) {
  const auto start = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  refollowWatch watch;
  std::vector<int> attempts;
  base::LogCapture log;
  for (std::size_t i = 0; i < healthPerTick.size(); ++i) {
    const int at = static_cast<int>(i) * 30;
    refollowOnTick(
        base::Context::Background(), watch, healthPerTick[i],
        [&](const base::Context&) {
          attempts.push_back(at);
          // Each refollow fails, so the expected times also show that a failure does not bring the
          // next attempt forward.
          return base::Status(base::Fail(base::Error("no answer")));
        },
        start + seconds(at));
  }
  for (const auto& m : log.Messages()) {
    EXPECT_EQ(m, "server_bypass_refollow failed (the bypass is left as it was): no answer");
  }
  return attempts;
}

TEST(RefollowTest, WatchRule) {
  auto unhealthy = [](int ticks) { return std::vector<bool>(ticks, false); };
  auto concat = [](std::vector<bool> a, const std::vector<bool>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case { std::string name; std::vector<bool> health; std::vector<int> want; };
  // Four unhealthy ticks span only 0 to 90 s, so nothing runs. In the blip case the new spell
  // starts at 150 s and reaches 120 s at 270. In the last case the second spell starts at 180 s
  // and is old enough at 300, but the attempt at 120 s holds it back until 420.
  std::vector<Case> cases = {
      {"healthy never refollows", std::vector<bool>(40, true), {}},
      {"a spell shorter than two minutes", concat(unhealthy(4), std::vector<bool>(10, true)), {}},
      {"a long spell: at 120 s, then every 300 s", unhealthy(26), {120, 420, 720}},
      {"a health blip restarts the spell",
       concat(concat(unhealthy(4), {true}), unhealthy(5)), {270}},
      {"a new spell soon after an attempt waits for the 300 s",
       concat(concat(unhealthy(5), {true}), unhealthy(10)), {120, 420}},
  };
  for (const auto& c : cases) EXPECT_EQ(Attempts(c.health), c.want) << c.name;
}

}  // namespace
}  // namespace trelm::supervisor::detail
