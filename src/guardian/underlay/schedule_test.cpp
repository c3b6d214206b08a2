/*
 * Drives ObserverSchedule with made-up times, so nothing sleeps and the results are exact. Checks
 * plays a list of notices against the schedule as an observer's loop would, jumping to whichever
 * comes first, the next notice or the next due time. The reopen delays are tested by moving the
 * time to each due moment.
 */
#include "guardian/underlay/schedule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::guardian::underlay {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

const TimePoint kStart = std::chrono::system_clock::from_time_t(1'800'000'000);

TEST(NetworkObserverBackoffTest, DoublesUpToTheMaximum) {
  struct Case {
    Duration current, next;
  };
  // 2500 ms doubles to exactly the maximum, 3200 ms would pass it and is cut, and 7 s is above it
  // from the start.
  const std::vector<Case> cases = {
      {100ms, 200ms}, {200ms, 400ms}, {400ms, 800ms}, {800ms, 1600ms}, {1600ms, 3200ms},
      {3200ms, 5s},   {5s, 5s},       {7s, 5s},       {2500ms, 5s},    {2400ms, 4800ms},
      {Duration::max() / 2 + Duration(1), 5s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextNetworkObserverBackoff(c.current, 5s), c.next) << c.current.count();
  }
  // With the largest duration as the maximum, only the overflow guard can catch this value.
  const Duration huge = Duration::max() / 2 + Duration(1);
  EXPECT_EQ(NextNetworkObserverBackoff(huge, Duration::max()), Duration::max())
      << "a doubling that would overflow gives the maximum";
}

// Runs the schedule over notices at the given offsets (ms after the start) until `until`, and
// gives the offsets at which a check came due.
std::vector<long> Checks(const std::vector<long>& notices, long until) {
  ObserverSchedule schedule({}, kStart);
  std::vector<long> checks;
  std::size_t next_notice = 0;
  while (true) {
    const long due = std::chrono::duration_cast<Ms>(schedule.Next() - kStart).count();
    // A notice at the very moment of a due time is delivered first and still counts to the old
    // burst.
    const bool notice_first = next_notice < notices.size() && notices[next_notice] <= due;
    const long now = notice_first ? notices[next_notice] : due;
    // The periodic check keeps Next finite, and Take moves each due time on, so the loop always
    // gets past the end.
    if (now > until) break;
    if (notice_first) {
      schedule.Notified(kStart + Ms(now));
      ++next_notice;
    }
    if (schedule.Take(kStart + Ms(now)).check) checks.push_back(now);
  }
  return checks;
}

std::vector<long> Every(long from, long to, long step) {
  std::vector<long> out;
  for (long t = from; t <= to; t += step) out.push_back(t);
  return out;
}

TEST(ObserverScheduleTest, QuietWindowCapAndPeriodicCheck) {
  struct Case {
    std::string name;
    std::vector<long> notices;
    long until;
    std::vector<long> checks;
  };
  // In the 500 ms burst the first change at 1000 caps the check at 6000. The notice at 6500 opens
  // a new burst, capped at 11500, and the last one at 12000 settles at 13000. In the burst across
  // the minute, 60000 is the periodic check, 62000 the cap counted from 57000, and 64000 the
  // settling after 63000.
  const std::vector<Case> cases = {
      {"nothing happens: the periodic check only", {}, 130'000, {60'000, 120'000}},
      {"one change: one second later", {2'000}, 10'000, {3'000}},
      {"two changes 300 ms apart: one check 1 s after the second", {2'000, 2'300}, 10'000,
       {3'300}},
      {"changes 1.2 s apart: a check after each", {2'000, 3'200}, 10'000, {3'000, 4'200}},
      {"a burst every 500 ms: at most 5 s after its first change", Every(1'000, 12'000, 500),
       20'000, {6'000, 11'500, 13'000}},
      {"a burst across the minute does not postpone the periodic check",
       Every(57'000, 63'000, 400), 70'000, {60'000, 62'000, 64'000}},
      {"a change just before the minute: both checks run", {59'500}, 61'000, {60'000, 60'500}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checks(c.notices, c.until), c.checks) << c.name;
  }
}

TEST(ObserverScheduleTest, ReopenBacksOffAndANoticeStartsItAgain) {
  ObserverSchedule schedule({}, kStart);
  TimePoint now = kStart;
  std::vector<long> delays;
  for (int i = 0; i < 8; ++i) {
    schedule.StreamLost(now);
    // The eight delays add up to 16.3 s, below the 60 s of the periodic check, so Next gives the
    // reopen time here.
    const TimePoint due = schedule.Next();
    delays.push_back(std::chrono::duration_cast<Ms>(due - now).count());
    EXPECT_FALSE(schedule.Take(due - 1ms).reopen);
    EXPECT_TRUE(schedule.Take(due).reopen);
    EXPECT_FALSE(schedule.Take(due).reopen) << "reported once";
    now = due;
  }
  EXPECT_EQ(delays, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000}));

  schedule.StreamOpened();
  // The notice also makes a check due after 1 s, but the reopen after 100 ms comes earlier and is
  // what Next returns.
  schedule.Notified(now);
  schedule.StreamLost(now);
  EXPECT_EQ(schedule.Next(), now + 100ms) << "a notice resets the delay";

  schedule.StreamLost(now);
  schedule.StreamOpened();
  EXPECT_FALSE(schedule.Take(now + 10s).reopen) << "an open stream cancels the reopen";
}

}  // namespace
}  // namespace trelm::guardian::underlay
