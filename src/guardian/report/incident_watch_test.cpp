/*
 * These tests drive incidentWatch with made-up times, so no test waits on a real clock. Observe
 * feeds it a steady state in 10 s steps, well below the 30 s sleep gap, so a spell is not broken
 * by accident. Single observe calls then probe the exact moment at which a limit is reached.
 */
#include "guardian/report/incident_watch.h"

#include <chrono>

#include <gtest/gtest.h>

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kStart = base::ParseRFC3339("2026-12-13T10:00:00Z").value().time;

// Observes `state` every 10 s from `from` to `to` (both included) and gathers the signatures.
std::vector<std::string> Observe(incidentWatch& w, base::TimePoint from, base::TimePoint to, bool on,
                                 std::string_view state) {
  std::vector<std::string> raised;
  for (base::TimePoint t = from; t <= to; t += 10s) {
    for (const incident& i : w.observe(t, on, state)) raised.push_back(i.signature);
  }
  return raised;
}

TEST(IncidentWatch, RaisesStuckOncePerBadSpell) {
  incidentWatch w;
  // The limit is inclusive: 4 min 59 s of "starting" is still quiet, and exactly 5 min raises the
  // incident.
  EXPECT_TRUE(Observe(w, kStart, kStart + 4min + 50s, true, "starting").empty());
  auto at_five = w.observe(kStart + 4min + 59s, true, "starting");
  EXPECT_TRUE(at_five.empty());
  auto stuck = w.observe(kStart + 5min, true, "starting");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0], (incident{"stuck:starting", {.Code = "not_recovered", .Stage = "starting", .ErrorCode = ""}}));
  EXPECT_TRUE(Observe(w, kStart + 5min + 10s, kStart + 65min, true, "starting").empty());
  // One good observation ends the spell; the next one may raise again.
  EXPECT_TRUE(w.observe(kStart + 65min + 10s, true, "protected").empty());
  // The new spell starts at 65 min 20 s, so only the last observation, at 70 min 20 s, reaches 5
  // min.
  EXPECT_EQ(Observe(w, kStart + 65min + 20s, kStart + 70min + 20s, true, "recovering"),
            (std::vector<std::string>{"stuck:recovering"}));
}

TEST(IncidentWatch, IgnoresWhatIsNotBad) {
  struct Case {
    bool on;
    std::string_view state;
  } cases[] = {{false, "starting"}, {true, "protected"}, {true, "off"}, {true, "needs_attention"}};
  // A fresh watch for each case keeps one spell from leaking into the next. "needs_attention" does
  // count as bad, but it is left out of the stuck incident and there are no toggles here, so it
  // raises nothing either.
  for (const auto& c : cases) {
    incidentWatch w;
    EXPECT_TRUE(Observe(w, kStart, kStart + 30min, c.on, c.state).empty()) << c.state;
  }
}

TEST(IncidentWatch, ASleepGapRestartsTheSpell) {
  incidentWatch w;
  EXPECT_TRUE(Observe(w, kStart, kStart + 4min, true, "recovering").empty());
  // The machine slept an hour: the first observation after waking starts a new spell.
  EXPECT_TRUE(w.observe(kStart + 64min, true, "recovering").empty());
  // Counted from the wake-up at 64 min, this stretch ends at 4 min 50 s, and the next observation
  // completes the 5 min.
  EXPECT_TRUE(Observe(w, kStart + 64min + 10s, kStart + 68min + 50s, true, "recovering").empty());
  EXPECT_EQ(w.observe(kStart + 69min, true, "recovering").size(), 1u);
}

TEST(IncidentWatch, ThreeTogglesWhileUnhealthyRaiseUserToggling) {
  incidentWatch w;
  // The observation at 20 s just reaches unhealthyFor. The mark it leaves outlasts the return to
  // "protected", so toggles made later still count.
  EXPECT_TRUE(Observe(w, kStart, kStart + 20s, true, "blocked").empty());
  EXPECT_TRUE(Observe(w, kStart + 30s, kStart + 2min, true, "protected").empty());
  for (int i = 0; i < 3; ++i) w.toggled(kStart + 2min + std::chrono::seconds(i));
  auto raised = w.observe(kStart + 2min + 10s, true, "protected");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], (incident{"user_toggling", {.Code = "user_toggling", .Stage = "", .ErrorCode = ""}}));
  // The toggles were used up: the next tick raises nothing.
  EXPECT_TRUE(w.observe(kStart + 2min + 20s, true, "protected").empty());
}

TEST(IncidentWatch, TogglesWithGoodProtectionRaiseNothing) {
  incidentWatch w;
  EXPECT_TRUE(Observe(w, kStart, kStart + 1min, true, "protected").empty());
  for (int i = 0; i < 5; ++i) w.toggled(kStart + 1min + std::chrono::seconds(i));
  // Bad for less than 20 s is not unhealthy.
  EXPECT_TRUE(Observe(w, kStart + 1min + 10s, kStart + 1min + 20s, true, "starting").empty());
  // The short spell lasted 10 s and left no unhealthy mark, so five toggles are not enough on
  // their own.
  EXPECT_TRUE(Observe(w, kStart + 1min + 30s, kStart + 3min, true, "protected").empty());
}

TEST(IncidentWatch, TogglesOlderThanTheWindowDoNotCount) {
  incidentWatch w;
  w.toggled(kStart);
  w.toggled(kStart + 1s);
  // By 10 min 10 s both early toggles are more than 10 min old and are erased. Protection is
  // unhealthy from 10 min 30 s on, yet the one toggle that follows is short of three.
  EXPECT_TRUE(Observe(w, kStart + 10min + 10s, kStart + 10min + 40s, true, "blocked").empty());
  w.toggled(kStart + 10min + 41s);
  EXPECT_TRUE(w.observe(kStart + 10min + 50s, true, "blocked").empty());
}

}  // namespace
}  // namespace trelm::guardian
