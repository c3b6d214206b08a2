/*
 * Runs tables of durations and texts through formatting, parsing and rounding, with many rows at
 * the edges of the 64-bit range. Formatting and parsing share one row type, but their tables are
 * not mirror images, because the parser accepts forms that formatting does not write, such as
 * "1.5h" or "10.5s4m". A separate test feeds formatted text back to the parser. The loops name the
 * current row with SCOPED_TRACE, so a failure can be traced to its input.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace trelm::base {
namespace {

using namespace std::chrono_literals;

// The limits are not symmetric: kMin lies one nanosecond further from zero, hence the endings 807
// and 808 in the tables.
constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

struct DurationText {
  Duration duration;
  std::string_view text;
};

TEST(FormatDurationTest, UnitsLikeDurationString) {
  const DurationText cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {10min, "10m0s"},
      {2h, "2h0m0s"},
      {24h, "24h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1500us, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.duration), c.text);
    // Goes through the fmt::formatter specialisation, whose text must stay the same as
    // FormatDuration's.
    EXPECT_EQ(fmt::format("{}", c.duration), c.text);
  }
}

TEST(ParseDurationTest, AcceptsUnitsFractionsAndSequences) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so it shows that
  // integer parts stay out of floating point. The rows with long fractions of an hour include more
  // digits than 64 bits can keep; the surplus is dropped without changing the nanosecond result.
  const DurationText cases[] = {
      {0ns, "0"},
      {0ns, "-0"},
      {0ns, "+0"},
      {5s, "5s"},
      {-5s, "-5s"},
      {5s, "+5s"},
      {5600ms, "5.6s"},
      {5s, "5.s"},
      {500ms, ".5s"},
      {1004ms, "1.0040s"},
      {100001ms, "100.00100s"},
      {10ns, "10ns"},
      {11us, "11us"},
      {12us, "12\u00b5s"},
      {12us, "12\u03bcs"},
      {13ms, "13ms"},
      {15min, "15m"},
      {16h, "16h"},
      {5400s, "1h30m"},
      {90min, "1.5h"},
      {4min + 10500ms, "10.5s4m"},
      {-(2min + 3400ms), "-2m3.4s"},
      {1h + 2min + 3s + 4ms + 5us + 6ns, "1h2m3s4ms5us6ns"},
      {1h + 15min + 30s + 918273645ns, "1h15m30.918273645s"},
      {20min, "0.3333333333333333333h"},
      {Duration((int64_t{1} << 53) + 1), "9007199254740993ns"},
      {kMax, "9223372036854775807ns"},
      {kMax, "9223372036854775.807us"},
      {kMax, "9223372036s854ms775us807ns"},
      {kMin, "-9223372036854775808ns"},
      {kMin, "-2562047h47m16.854775808s"},
      {6min, "0.100000000000000000000h"},
      {49min + 48s + 372539827ns, "0.830103483285477580700h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->count(), c.duration.count());
  }
}

TEST(ParseDurationTest, ErrorTexts) {
  // Messages quote the whole input, not just the rest where parsing stopped, and show non-ASCII
  // bytes as escapes. The "\xff" literal is split in two because a hex escape would otherwise
  // swallow the "ff" after it. "9223372036854775.808us" adds up to exactly 2^63, which only a
  // negative duration may reach.
  const struct {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h1x", R"(time: unknown unit "x" in duration "1h1x")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\ufffd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\"1\"s", R"(time: invalid duration "\"1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = ParseDuration(c.input);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(ParseDurationTest, ReadsWhatFormatWrites) {
  // The element type is spelled out because the literals have different chrono types and none
  // could be deduced. kMin matters here: its magnitude is out of range for a positive duration, so
  // reading it back depends on the sign.
  for (const Duration d : std::initializer_list<Duration>{1ns, 1100ns, 1500us, 90s, 2h, 1h + 2min + 3s + 4ms, -1500ms, kMax, kMin}) {
    SCOPED_TRACE(FormatDuration(d));
    const auto parsed = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->count(), d.count());
  }
}

TEST(DurationRoundingTest, RoundHalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(Round(1499ms, 1s), 1s);
  EXPECT_EQ(Round(1500ms, 1s), 2s);
  EXPECT_EQ(Round(-1499ms, 1s), -1s);
  EXPECT_EQ(Round(-1500ms, 1s), -2s);
  // This is 1234.567ms, so the remainder of 567us is over half and rounds up.
  EXPECT_EQ(Round(1234567us, 1ms), 1235ms);
  // A multiple of zero returns the value unchanged, which also avoids a division by zero.
  EXPECT_EQ(Round(1500ms, 0s), 1500ms);
  // kMax is 1h47m past a multiple of 2h, more than half, so it would round up beyond the range and
  // stays at the limit instead; kMin does the same downward.
  EXPECT_EQ(Round(kMax, 2h), kMax);
  EXPECT_EQ(Round(kMin, 2h), kMin);
  EXPECT_EQ(Truncate(1999ms, 1s), 1s);
  // Truncation goes toward zero; rounding down would give -2s.
  EXPECT_EQ(Truncate(-1999ms, 1s), -1s);
  EXPECT_EQ(Truncate(1999ms, -1s), 1999ms);
}

}  // namespace
}  // namespace trelm::base
