#include "platform/ReferenceDate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kavrell {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const PlistDate kReference = PlistDate(seconds(978307200));

TEST(ReferenceDateTest, IntervalsReadAsTheNearestNanosecond) {
  const struct {
    double interval;
    int64_t nanos;
  } cases[] = {{0.0, 0},
               {1.5, 1500000000},
               {-1.5, -1500000000},
               {1e-10, 0},
               {-0.6e-9, -1},
               {12.3456789012345, 12345678901},
               {721692800.123456, 721692800123456000},
               {-0.000165, -165000},
               {7.9e9, 7900000000000000000}};
  for (const auto& sample : cases) {
    SCOPED_TRACE(sample.interval);
    std::optional<PlistDate> date = dateFromReferenceInterval(sample.interval);
    ASSERT_TRUE(date);
    EXPECT_EQ((*date - kReference).count(), sample.nanos);
  }
}

TEST(ReferenceDateTest, IntervalsBeyondTheClockOrNotNumbersAreRefused) {
  for (double interval : {8.1e9, -8.1e9, 1e300, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(interval);
    EXPECT_FALSE(dateFromReferenceInterval(interval));
  }
}

// Whatever double is read, the date it gives writes to a double that reads as the same
// date; doubles coarser than a nanosecond come back unchanged. Every binary exponent the
// clock can hold is tried, since each has its own spacing of doubles.
TEST(ReferenceDateTest, ADateReadWritesBackToTheSameDate) {
  std::mt19937_64 random(20261215);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  for (int exponent = -40; exponent <= 32; ++exponent) {
    for (int trial = 0; trial < 2000; ++trial) {
      double interval = std::ldexp(mantissa(random), exponent) * (trial % 2 ? -1 : 1);
      std::optional<PlistDate> date = dateFromReferenceInterval(interval);
      if (!date) continue;
      double written = referenceIntervalOfDate(*date);
      std::optional<PlistDate> again = dateFromReferenceInterval(written);
      ASSERT_TRUE(again) << interval;
      ASSERT_EQ(again->time_since_epoch().count(), date->time_since_epoch().count()) << interval;
      if (std::ldexp(1.0, exponent - 52) > 2e-9) {
        ASSERT_EQ(written, interval);
      }
    }
  }
}

// Dates kept to the microsecond, as property lists and file systems often keep them,
// write and read back exactly across the clock's whole range.
TEST(ReferenceDateTest, WholeMicrosecondDatesComeBackExactly) {
  std::mt19937_64 random(1215);
  std::uniform_int_distribution<int64_t> micros(-7'900'000'000'000'000, 7'900'000'000'000'000);
  for (int trial = 0; trial < 100000; ++trial) {
    PlistDate date = kReference + std::chrono::microseconds(micros(random) >> (trial % 40));
    std::optional<PlistDate> back = dateFromReferenceInterval(referenceIntervalOfDate(date));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->time_since_epoch().count(), date.time_since_epoch().count());
  }
}

TEST(ReferenceDateTest, DatesBeforeAndAfterTheReferenceWriteTheirInterval) {
  EXPECT_EQ(referenceIntervalOfDate(kReference), 0.0);
  EXPECT_EQ(referenceIntervalOfDate(kReference + nanoseconds(1500000000)), 1.5);
  EXPECT_EQ(referenceIntervalOfDate(kReference - seconds(978307200)), -978307200.0);
  EXPECT_DOUBLE_EQ(referenceIntervalOfDate(PlistDate(nanoseconds(std::numeric_limits<int64_t>::min()))),
                   -9223372036.854775808 - 978307200.0);
}

}  // namespace
}  // namespace kavrell
