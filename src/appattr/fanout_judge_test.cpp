/*
 * Pins the limits of the fan-out judgement, the percentile's rank and the exact JSON text. The
 * table test builds each series with History and With, judges it at the fixed time kNow and
 * compares the whole flag, so a wrong reason, threshold or baseline fails as well as a wrong
 * verdict. Most cases sit on or one below a limit.
 */
#include "appattr/fanout_judge.h"

#include <map>

#include <gtest/gtest.h>

#include "appattr/fanout.h"
#include "base/json_writer.h"

namespace trelm::appattr {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h + 20min;
// Depends on kNow, which must stay defined above it: initialisation within one source file follows
// the order of definition. At 10:20 the current hour starts at 10:00.
const std::int64_t kHour = FanoutHour(kNow);

// `n` hours of `count` each, the newest `skip` hours before the current one.
std::map<std::int64_t, std::int64_t> History(int n, std::int64_t count, int skip = 2) {
  std::map<std::int64_t, std::int64_t> hours;
  // With the default skip of 2 the newest entry is at kHour - 7200, the first hour that the judge
  // accepts as history. The current and previous hours stay free for the case to fill.
  for (int i = 0; i < n; ++i) hours[kHour - 3600 * (skip + i)] = count;
  return hours;
}

struct JudgeCase {
  std::string name;
  bool background;
  std::map<std::int64_t, std::int64_t> hours;
  // Empty when the case expects no flag.
  std::optional<FanoutFlag> want;
};

FanoutFlag Flag(std::int64_t hour, std::int64_t count, std::string reason, std::int64_t threshold,
                std::int64_t baseline = 0) {
  // The values are positional, so their order must follow the fields of FanoutFlag. The app and
  // mode match those passed to JudgeFanout in the table test.
  return {"App", "domain", hour, count, std::move(reason), threshold, baseline};
}

std::map<std::int64_t, std::int64_t> With(std::map<std::int64_t, std::int64_t> hours,
                                          std::initializer_list<std::pair<std::int64_t, std::int64_t>> more) {
  // An hour that is already present is overwritten, not added to.
  for (const auto& [hour, count] : more) hours[hour] = count;
  return hours;
}

TEST(JudgeFanout, Table) {
  // The history of 23 hours is one short of the minimum. In the zero-hour case History fills 2 to
  // 24 hours back, so the entry 40 hours back is a separate 24th one, and the 1000 would be
  // flagged if that zero counted.
  const std::vector<JudgeCase> cases = {
      {"23 history hours: no spike test", false, With(History(23, 10), {{kHour, 5000}}), {}},
      {"23 history hours: background still applies", true, With(History(23, 10), {{kHour, 300}}),
       Flag(kHour, 300, "background", 300)},
      {"24 hours of 10: the floor of 100", false, With(History(24, 10), {{kHour, 100}}),
       Flag(kHour, 100, "spike", 100, 10)},
      {"24 hours of 10: 99 is below the floor", false, With(History(24, 10), {{kHour, 99}}), {}},
      {"baseline 50: 149 not flagged", false, With(History(24, 50), {{kHour, 149}}), {}},
      {"baseline 50: 150 flagged", false, With(History(24, 50), {{kHour, 150}}),
       Flag(kHour, 150, "spike", 150, 50)},
      {"background 299 without history", true, {{kHour, 299}}, {}},
      {"background 300 without history", true, {{kHour, 300}}, Flag(kHour, 300, "background", 300)},
      {"foreground 300 without history", false, {{kHour, 300}}, {}},
      {"the previous hour is judged", false, With(History(24, 10), {{kHour - 3600, 120}}),
       Flag(kHour - 3600, 120, "spike", 100, 10)},
      {"the current hour wins over the previous", false,
       With(History(24, 10), {{kHour - 3600, 500}, {kHour, 120}}), Flag(kHour, 120, "spike", 100, 10)},
      {"a zero current hour passes to the previous", true, {{kHour, 0}, {kHour - 3600, 400}},
       Flag(kHour - 3600, 400, "background", 300)},
      // The history is only hours before H - 3600: with the previous hour as a 24th hour
      // there are still 23.
      {"the previous hour is no history", false,
       With(History(23, 10), {{kHour - 3600, 10}, {kHour, 1000}}), {}},
      {"zero hours are no history", false, With(With(History(23, 10), {{kHour - 3600 * 40, 0}}),
                                                {{kHour, 1000}}),
       {}},
      {"an older hour is not judged", true, {{kHour - 7200, 5000}}, {}},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying from an ordered map gives the ascending series without duplicates that the lookup
    // needs. The input holds this vector by reference, so it has to be a named object that
    // outlives the call.
    const FanoutHours hours(c.hours.begin(), c.hours.end());
    EXPECT_EQ(JudgeFanout({.App = "App", .Mode = "domain", .Background = c.background, .Hours = hours,
                           .Now = kNow}),
              c.want);
  }
}

TEST(JudgeFanout, Percentile95) {
  std::vector<std::int64_t> twenty_four;
  for (int i = 24; i >= 1; --i) twenty_four.push_back(i);  // unsorted on purpose
  // With the values 1 to n, the result equals the rank itself: 23 for 24 values, and 95 for 100
  // values.
  EXPECT_EQ(percentile95(twenty_four), 23);
  std::vector<std::int64_t> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(percentile95(hundred), 95);
  // A single value gives (95 + 99) / 100 = 1, the lowest rank.
  EXPECT_EQ(percentile95({7}), 7);
}

TEST(JudgeFanout, SummaryJson) {
  FanoutSummary summary;
  // Comparing the encoded text also pins the order of the keys.
  EXPECT_EQ(*base::json::Encode(ToJson(summary)),
            R"({"tracked":false,"flags":[],"background_threshold":300,"baseline_min_hours":24})");
  summary.Tracked = true;
  // One flag of each kind: the first has a baseline of 0 and must lose that key, the second must
  // keep its 10.
  summary.Flags = {Flag(3600, 400, "background", 300), Flag(7200, 120, "spike", 100, 10)};
  EXPECT_EQ(*base::json::Encode(ToJson(summary)),
            R"({"tracked":true,"flags":[)"
            R"({"app":"App","mode":"domain","hour_unix":3600,"count":400,"reason":"background","threshold":300},)"
            R"({"app":"App","mode":"domain","hour_unix":7200,"count":120,"reason":"spike","threshold":100,"baseline":10}],)"
            R"("background_threshold":300,"baseline_min_hours":24})");
}

}  // namespace
}  // namespace trelm::appattr
