/*
 * Tests a leak check's result from report to menu line: counting the findings, the stored form and
 * its strict reading, the row's text and tone, and the short relative times the row contains.
 * Every time is taken relative to the fixed kNow, so the results do not depend on the clock. Tests
 * of the row set the language through LanguageScope, while shortRelativeTime gets its language as
 * an argument.
 */
#include "core/state/leak_check.h"

#include <gtest/gtest.h>

#include "core/state/language_scope.h"
#include "core/state/relative_time.h"

namespace trelm::menu {
namespace {

using Tone = LeakCheckRow::Tone;
// The parse result is dereferenced unchecked while the program starts, so this text must stay a
// valid time.
const base::TimePoint kNow = base::ParseRFC3339("2026-12-28T02:00:00Z")->time;

TEST(LeakCheckOutcome, FromTheReport) {
  struct Case {
    std::string output;
    std::optional<std::pair<int, int>> want;  // leaks, checked
  };
  // An empty findings list is a valid report with counts 0 and 0, unlike a missing or null list.
  // In the mixed report, the finding without a section counts as path, giving 2 leaks of 3
  // checked. A warn, missing or null verdict adds to neither count, which leaves only the ok in
  // the last case.
  const Case cases[] = {
      {"leakcheck: cannot start", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {R"({"findings":null})", std::nullopt},
      {R"({"findings":{}})", std::nullopt},
      {R"({"findings":[1]})", std::nullopt},
      {R"({"findings":[{"section":7,"verdict":"bad"}]})", std::nullopt},
      {R"({"findings":[{"verdict":true}]})", std::nullopt},
      {R"({"findings":[]})", std::make_pair(0, 0)},
      {R"({"findings":[{"verdict":"bad"},{"section":"path","verdict":"bad"},
          {"section":"path","verdict":"ok","extra":{"deep":[1]}}],"other":1})",
       std::make_pair(2, 3)},
      {R"({"findings":[{"section":"identity","verdict":"bad"},{"section":"surface","verdict":"ok"},
          {"section":"reach","verdict":"bad"}]})",
       std::make_pair(0, 0)},
      {R"({"findings":[{"section":"path","verdict":"warn"},{"section":"path"},
          {"section":null,"verdict":null},{"section":"path","verdict":"ok"}]})",
       std::make_pair(0, 1)},
  };
  for (const auto& c : cases) {
    const auto outcome = leakCheckOutcome(c.output, kNow);
    if (!c.want) {
      EXPECT_EQ(outcome, std::nullopt) << c.output;
      continue;
    }
    EXPECT_EQ(outcome, (LeakCheckOutcome{kNow, c.want->first, c.want->second})) << c.output;
  }
}

TEST(LeakCheckOutcome, StoredFormRoundTripAndStrictKeys) {
  const LeakCheckOutcome outcome{kNow + std::chrono::milliseconds(250), 2, 3};
  const std::string stored = encodeLeakCheckOutcome(outcome);
  // The JSON library sorts object keys, hence "checked" before "leaks". kNow lies 9492 days and 2
  // hours after the reference date, which makes 820116000 seconds. A quarter second is exact in
  // binary, so the round trip can be compared for equality.
  EXPECT_EQ(stored, R"({"at":820116000.25,"checked":3,"leaks":2})");
  EXPECT_EQ(decodeLeakCheckOutcome(stored), outcome);
  // A whole number is accepted as the time, and the unknown key x is ignored.
  EXPECT_EQ(decodeLeakCheckOutcome(R"({"at":820116000,"leaks":1,"checked":2,"x":true})"),
            (LeakCheckOutcome{kNow, 1, 2}));
  // Each text breaks one rule: a missing key, a null or text time, a fractional count, a time far
  // out of range, or input that is not JSON at all.
  for (const char* unreadable :
       {R"({"at":820116000,"leaks":1})", R"({"at":null,"leaks":1,"checked":1})",
        R"({"at":"now","leaks":1,"checked":1})", R"({"at":1,"leaks":1.5,"checked":1})",
        R"({"at":1e300,"leaks":1,"checked":1})", "not json", ""}) {
    EXPECT_EQ(decodeLeakCheckOutcome(unreadable), std::nullopt) << unreadable;
  }
}

TEST(LeakCheckRowValue, Table) {
  LanguageScope english(MenuLanguage::english);
  const auto ago = kNow - std::chrono::minutes(5);
  struct Case {
    std::optional<LeakCheckOutcome> outcome;
    bool running;
    LeakCheckRow want;
  };
  // The first case has leaks but is running, so the progress text must win. The last outcome lies
  // two hours ahead of kNow and must read as a future time.
  const Case cases[] = {
      {LeakCheckOutcome{ago, 2, 3}, true, {"Checking…", Tone::muted}},
      {std::nullopt, false, {"Not checked yet", Tone::muted}},
      {LeakCheckOutcome{ago, 0, 4}, false, {"No leaks · 5 min. ago", Tone::plain}},
      {LeakCheckOutcome{ago, 0, 0}, false, {"Did not finish · 5 min. ago", Tone::muted}},
      {LeakCheckOutcome{ago, -1, 0}, false, {"Did not finish · 5 min. ago", Tone::muted}},
      {LeakCheckOutcome{ago, 1, 4}, false, {"1 leak · 5 min. ago", Tone::bad}},
      {LeakCheckOutcome{ago, 2, 3}, false, {"2 leaks · 5 min. ago", Tone::bad}},
      {LeakCheckOutcome{kNow + std::chrono::hours(2), 0, 1}, false,
       {"No leaks · in 2 hr.", Tone::plain}},
  };
  for (const auto& c : cases) EXPECT_EQ(leakCheckRowValue(c.outcome, c.running, kNow), c.want);
  // The English scope is still alive, but the later constructor overwrites the shared language, so
  // Chinese applies from here on.
  LanguageScope chinese(MenuLanguage::simplifiedChinese);
  EXPECT_EQ(leakCheckRowValue(LeakCheckOutcome{ago, 2, 3}, false, kNow),
            (LeakCheckRow{"2 处泄漏 · 5分钟前", Tone::bad}));
}

TEST(ShortRelativeTime, Units) {
  using std::chrono::seconds;
  struct Case {
    seconds offset;
    std::string english, chinese;
  };
  // The unit changes at its full size, 59 seconds against 60, and the count is cut down, not
  // rounded: 90 seconds is 1 minute and 65 days are 2 months. A zero offset reads as future.
  const Case cases[] = {
      {seconds(0), "in 0 sec.", "0秒钟后"},
      {seconds(-1), "1 sec. ago", "1秒钟前"},
      {seconds(-59), "59 sec. ago", "59秒钟前"},
      {seconds(-60), "1 min. ago", "1分钟前"},
      {seconds(-3600 * 5), "5 hr. ago", "5小时前"},
      {seconds(-86400), "1 day ago", "1天前"},
      {seconds(-86400 * 3), "3 days ago", "3天前"},
      {seconds(-86400 * 14), "2 wk. ago", "2周前"},
      {seconds(-86400 * 65), "2 mo. ago", "2个月前"},
      {seconds(-86400 * 800), "2 yr. ago", "2年前"},
      {seconds(90), "in 1 min.", "1分钟后"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortRelativeTime(kNow + c.offset, kNow, MenuLanguage::english), c.english);
    EXPECT_EQ(shortRelativeTime(kNow + c.offset, kNow, MenuLanguage::simplifiedChinese), c.chinese);
  }
}

}  // namespace
}  // namespace trelm::menu
