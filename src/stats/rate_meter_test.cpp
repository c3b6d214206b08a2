/*
 * Drives the meter with made-up times and totals, so that window, baseline and expiry can be
 * checked to the nanosecond without waiting.
 */
#include "stats/rate_meter.h"

#include <gtest/gtest.h>

namespace trelm::stats {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const base::TimePoint kStart = base::TimePoint(seconds(1'765'000'000));

TEST(RateMeterTest, NoPeakBeforeTwoSamples) {
  RateMeter meter;
  EXPECT_EQ(meter.PeakBPS(kStart), PeakRate{});
  // One sample only sets the baseline; a rate needs a second.
  meter.Observe(kStart, 5000, 5000);
  EXPECT_EQ(meter.PeakBPS(kStart), PeakRate{});
}

TEST(RateMeterTest, SamplesInsideTheWindowKeepTheOlderBaseline) {
  RateMeter meter;
  meter.Observe(kStart, 0, 0);
  // This sample is dropped. Had it moved the baseline, the next one would again be only 500 ms
  // away and give no rate.
  meter.Observe(kStart + milliseconds(500), 1000, 0);
  meter.Observe(kStart + seconds(1), 1000, 1000);
  EXPECT_EQ(meter.PeakBPS(kStart + seconds(1)), (PeakRate{.BPS = 2000, .At = kStart + seconds(1), .Found = true}));
}

TEST(RateMeterTest, RateUsesFractionalSecondsAndTruncates) {
  RateMeter meter;
  meter.Observe(kStart, 0, 0);
  meter.Observe(kStart + milliseconds(1500), 1000, 1001);  // 2001 / 1.5 = 1334
  EXPECT_EQ(meter.PeakBPS(kStart + seconds(2)).BPS, 1334);
}

TEST(RateMeterTest, FallingTotalsBecomeTheBaselineWithoutARate) {
  RateMeter meter;
  meter.Observe(kStart, 10000, 10000);
  // Only the upload total falls, yet the 10000 bytes gained in download yield no rate either.
  meter.Observe(kStart + seconds(1), 500, 20000);
  EXPECT_FALSE(meter.PeakBPS(kStart + seconds(1)).Found);
  // Measured from the new baseline: 800 - 500 up and 0 down in one second is 300.
  meter.Observe(kStart + seconds(2), 800, 20000);
  EXPECT_EQ(meter.PeakBPS(kStart + seconds(2)), (PeakRate{.BPS = 300, .At = kStart + seconds(2), .Found = true}));
}

TEST(RateMeterTest, APeakLastsThirtyMinutesThenAnyRateReplacesIt) {
  RateMeter meter;
  const base::TimePoint peak_at = kStart + seconds(1);
  meter.Observe(kStart, 0, 0);
  meter.Observe(peak_at, 10'000'000, 0);
  meter.Observe(peak_at + seconds(1), 10'000'500, 0);  // lower: the peak stays
  EXPECT_EQ(meter.PeakBPS(peak_at + minutes(30)), (PeakRate{.BPS = 10'000'000, .At = peak_at, .Found = true}));
  // Exactly 30 minutes still counts; one nanosecond more does not.
  EXPECT_EQ(meter.PeakBPS(peak_at + minutes(30) + nanoseconds(1)), PeakRate{});

  const base::TimePoint later = peak_at + minutes(31);
  // 100 bytes over 1859 seconds truncate to 0. That replaces the expired peak, but a peak of 0 is
  // not reported.
  meter.Observe(later, 10'000'600, 0);
  EXPECT_EQ(meter.PeakBPS(later), PeakRate{});
  meter.Observe(later + seconds(1), 10'000'700, 0);
  EXPECT_EQ(meter.PeakBPS(later + seconds(1)), (PeakRate{.BPS = 100, .At = later + seconds(1), .Found = true}));
}

}  // namespace
}  // namespace trelm::stats
