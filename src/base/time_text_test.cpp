/*
 * Checks the time formatters and the RFC 3339 parser against tables of texts, instants and
 * offsets. Most rows build on one fixed instant, while others sit at the ends of the clock's
 * range, where a wrong order of arithmetic would overflow. Parsed values are compared by field, by
 * formatting them again, or by their exact error text. SCOPED_TRACE names the row at work, so a
 * failure inside a loop can be traced to its text.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace trelm::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15T01:46:16Z
const TimePoint kInstant = sys_days(2026y / December / 15) + 1h + 46min + 16s;

// Sets the process's time zone for one test and puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string before setenv runs, because the pointer from getenv may not stay valid
    // once the variable changes.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // Restores an unset variable by removing it. tzset must follow in either case, so that the C
    // library takes up the restored zone.
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds nothing when TZ was not set before.
  std::optional<std::string> previous_;
};

TEST(FormatRFC3339Test, WholeSecondsAndNanoseconds) {
  // Each row gives one instant in both forms, so the first text also shows that fractions are cut,
  // not rounded. The row half a second before the epoch needs both borrows in ToCivil, for the
  // second and for the day.
  const struct {
    TimePoint time;
    int offset;
    std::string_view seconds;
    std::string_view nano;
  } cases[] = {
      {kInstant, 0, "2026-12-15T01:46:16Z", "2026-12-15T01:46:16Z"},
      {kInstant, 8 * 3600, "2026-12-15T09:46:16+08:00", "2026-12-15T09:46:16+08:00"},
      {kInstant, -(5 * 3600 + 1800), "2026-12-14T20:16:16-05:30", "2026-12-14T20:16:16-05:30"},
      {kInstant + 123456789ns, 0, "2026-12-15T01:46:16Z", "2026-12-15T01:46:16.123456789Z"},
      {kInstant + 500ms, 3600, "2026-12-15T02:46:16+01:00", "2026-12-15T02:46:16.5+01:00"},
      {kInstant + 1us, 0, "2026-12-15T01:46:16Z", "2026-12-15T01:46:16.000001Z"},
      {TimePoint{} - 500ms, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {sys_days(2024y / February / 29) + 23h + 59min + 59s + 999999999ns, 0,
       "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999999999Z"},
      {ZeroTime(), 8 * 3600, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      // The ends of the clock's count, shown a day away from UTC.
      {TimePoint::max(), 24 * 3600, "2262-04-12T23:47:16+24:00",
       "2262-04-12T23:47:16.854775807+24:00"},
      {ZeroTime() + 1ns, -24 * 3600, "1677-09-20T00:12:43-24:00",
       "1677-09-20T00:12:43.145224193-24:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    // The two calls also cover both ways of passing the offset: as an argument and inside a
    // ZonedTime.
    EXPECT_EQ(FormatRFC3339(c.time, c.offset), c.seconds);
    EXPECT_EQ(FormatRFC3339Nano(ZonedTime{c.time, c.offset}), c.nano);
  }
  EXPECT_EQ(FormatRFC3339UTC(kInstant), "2026-12-15T01:46:16Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(ZeroTime()), "0001-01-01T00:00:00Z");
}

TEST(FormatRFC3339Test, LocalTimeFollowsTheProcessTimeZone) {
  // In a POSIX TZ string the number is what must be added to local time to reach UTC, so -8 means
  // eight hours east. The object needs a name to live until the end of the test.
  ScopedTimeZone zone("XST-8");
  EXPECT_EQ(LocalOffset(kInstant), 8 * 3600);
  EXPECT_EQ(FormatRFC3339Local(kInstant + 250ms), "2026-12-15T09:46:16+08:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(kInstant + 250ms), "2026-12-15T09:46:16.25+08:00");
  EXPECT_EQ(FormatRFC3339Local(ZeroTime()), "0001-01-01T00:00:00Z");
  // 999 ms past second 16 still prints 16.
  EXPECT_EQ(FormatLogStamp(kInstant + 999ms), "2026/12/15 09:46:16");
}

// The texts are already in the form FormatRFC3339Nano writes: no trailing zeros in the fraction
// and "Z" for a zero offset. Otherwise equal instants would not give equal texts.
TEST(ParseRFC3339Test, RoundTripsWithOffsets) {
  for (const std::string_view text :
       {"2026-12-15T01:46:16Z", "2026-12-15T09:46:16+08:00", "2026-12-14T20:16:16-05:30",
        "2026-12-15T01:46:16.123456789Z", "2026-12-15T02:46:16.5+01:00", "1969-12-31T23:59:59.5Z",
        "2000-02-29T00:00:00-12:00", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(text);
    const auto parsed = ParseRFC3339(text);
    // ASSERT leaves the test here, so a failed result is not dereferenced below.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*parsed), text);
  }
}

TEST(ParseRFC3339Test, ReadsInstantOffsetAndFraction) {
  // Spellings that are accepted but written back differently, such as a comma, a one-digit hour, a
  // tenth fraction digit or "+00:00". The year 1 row reaches the zero instant by subtracting its
  // offset, and the offset is still reported.
  const struct {
    std::string_view text;
    TimePoint time;
    int offset;
  } cases[] = {
      {"2026-12-15T09:46:16+08:00", kInstant, 8 * 3600},
      {"2026-12-15T01:46:16.000Z", kInstant, 0},
      {"2026-12-15T01:46:16.1234567891Z", kInstant + 123456789ns, 0},
      {"2026-12-15T01:46:16,5Z", kInstant + 500ms, 0},
      {"2026-12-15T1:46:16Z", kInstant, 0},
      {"2026-12-15T01:46:16+00:00", kInstant, 0},
      {"0001-01-01T08:00:00+08:00", ZeroTime(), 8 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->time, c.time);
    EXPECT_EQ(parsed->offset_seconds, c.offset);
  }
  EXPECT_TRUE(IsZero(ParseRFC3339("0001-01-01T00:00:00Z")->time));
  // A tenth of a second after the zero time is an ordinary time outside the range, so parsing
  // fails and value_or supplies the epoch, which is not the marker.
  EXPECT_FALSE(IsZero(ParseRFC3339("0001-01-01T00:00:00.1Z").value_or(ZonedTime{}).time));
}

// A time is read only when both its instant and its reading in its own offset lie inside the
// clock's range, so that showing it again as written cannot leave the range.
TEST(ParseRFC3339Test, RangeHoldsForTheInstantAndTheWrittenOffset) {
  // The greatest count falls on 2262-04-11T23:47:16.854775807Z. "2262-04-12T23:47:16+24:00" names
  // an instant inside the range but reads a day past it; "2262-04-11T23:47:16.854775807-24:00"
  // reads inside while its instant lies a day later. Both are refused.
  const struct {
    std::string_view text;
    bool read;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", true},
      {"2262-04-11T23:47:16.854775808Z", false},
      {"2262-04-11T23:47:16.854775807+24:00", true},
      {"2262-04-12T23:47:16+24:00", false},
      {"2262-04-10T23:47:16.854775807-24:00", true},
      {"2262-04-11T23:47:16.854775807-24:00", false},
      {"1677-09-21T00:12:43.145224193Z", true},
      // The clock's least count is the zero time's marker.
      {"1677-09-21T00:12:43.145224192Z", false},
      {"1677-09-21T00:12:43.145224193-24:00", true},
      {"1677-09-20T00:12:43.145224193-24:00", false},
      {"1677-09-22T00:12:43.145224193+24:00", true},
      {"1677-09-21T00:12:43.145224193+24:00", false},
      {"0001-01-01T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseRFC3339(c.text);
    if (!c.read) {
      ASSERT_FALSE(parsed.has_value());
      // The exact text matters: a refusal for some other reason must not pass.
      EXPECT_EQ(parsed.error().message(),
                "parsing time \"" + std::string(c.text) + "\": time outside the supported range");
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*parsed), c.text);
  }
}

TEST(ParseRFC3339Test, ErrorsCutLongInput) {
  // The nines follow a complete time, so they are reported as extra text. That message quotes both
  // the input and the leftover, and each has to be cut to stay under the limit.
  const std::string text = "2026-12-15T01:46:16Z" + std::string(10'000, '9');
  const auto parsed = ParseRFC3339(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_LT(parsed.error().message().size(), 400u);
  EXPECT_NE(parsed.error().message().find("extra text: \"999"), std::string::npos);
  // The dots before a closing quote show that a quoted text was shortened.
  EXPECT_NE(parsed.error().message().find("...\""), std::string::npos);
}

TEST(ParseRFC3339Test, ErrorTexts) {
  // Failures to parse an element show the layout and the held text, while range errors show the
  // input alone. "*08:00" has the length and colon of a zone, so it gets as far as the sign check,
  // yet the message still shows it whole.
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2026-12-15", R"(parsing time "2026-12-15" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2026-12-15 01:46:16Z",
       R"(parsing time "2026-12-15 01:46:16Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 01:46:16Z" as "T")"},
      {"2026-1-15T01:46:16Z",
       R"(parsing time "2026-1-15T01:46:16Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-15T01:46:16Z" as "01")"},
      {"2026-12-15T01:46:16",
       R"(parsing time "2026-12-15T01:46:16" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-15T01:46:16*08:00",
       R"(parsing time "2026-12-15T01:46:16*08:00" as "2006-01-02T15:04:05Z07:00": cannot parse "*08:00" as "Z07:00")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-30T00:00:00Z", R"(parsing time "2026-02-30T00:00:00Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T01:60:00Z", R"(parsing time "2026-12-15T01:60:00Z": minute out of range)"},
      {"2026-12-15T01:46:16+25:00", R"(parsing time "2026-12-15T01:46:16+25:00": time zone offset hour out of range)"},
      {"2026-12-15T01:46:16Zjunk", R"(parsing time "2026-12-15T01:46:16Zjunk": extra text: "junk")"},
      {"3000-01-01T00:00:00Z", R"(parsing time "3000-01-01T00:00:00Z": time outside the supported range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseRFC3339(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace trelm::base
