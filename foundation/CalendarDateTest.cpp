/*
 * Checks calendar functions against independent readings: the C library's local time, arithmetic
 * on durations, and instants fixed in UTC. The first group runs in whatever zone the process has
 * and builds most of its dates from today, so its expectations are relative; the UTCDateTime and
 * timespec conversions need no zone and use exact numbers. The second group pins the zone through
 * ScopedZone, because weekdays, hours and search results depend on it. That setting is
 * process-wide, so each such test must restore it before the next one runs.
 */
#include "foundation/CalendarDate.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/KLException.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Reads a date through localtime_r, so the expected fields do not come from the calendar code
// under test. to_time_t yields whole seconds, so fractions need a check of their own.
struct tm localParts(PlistDate date) {
  time_t t = Clock::to_time_t(date);
  struct tm parts {};
  localtime_r(&t, &parts);
  return parts;
}

// Seconds are added afterwards because dateWithHour sets them to zero.
PlistDate todayAt(int hour, int minute, int second = 0) {
  return dateWithHour(startOfToday(), hour, minute) + std::chrono::seconds(second);
}

TEST(CalendarDateTest, StartsOfPeriods) {
  // The clock is read once, so every expectation describes the same instant even when the test
  // runs across midnight.
  PlistDate now = Clock::now();
  struct tm day = localParts(startOfDay(now));
  struct tm nowParts = localParts(now);
  EXPECT_EQ(day.tm_mday, nowParts.tm_mday);
  // The three fields are never negative, so the sum is 0 only when each of them is 0.
  EXPECT_EQ(day.tm_hour * 3600 + day.tm_min * 60 + day.tm_sec, 0);
  struct tm month = localParts(startOfMonth(now));
  EXPECT_EQ(month.tm_mday, 1);
  EXPECT_EQ(month.tm_hour, 0);
  struct tm year = localParts(startOfYear(now));
  // tm_yday counts from 0, so 0 is January 1.
  EXPECT_EQ(year.tm_yday, 0);
  EXPECT_EQ(year.tm_year, nowParts.tm_year);
  // The start of the era lies before what a PlistDate can hold.
  EXPECT_THROW(startOfEra(now), KLException);
}

TEST(CalendarDateTest, DateWithHourKeepsUnsetFields) {
  // The 33 seconds and 250 ms are there to be dropped: a result that kept them would fail the
  // checks below.
  PlistDate base = todayAt(14, 47, 33) + 250ms;
  struct tm parts = localParts(dateWithHour(base, -1, 30));
  EXPECT_EQ(parts.tm_hour, 14);
  EXPECT_EQ(parts.tm_min, 30);
  EXPECT_EQ(parts.tm_sec, 0);
  // localParts cannot show a leftover fraction, so the remainder within one second is tested on
  // the date itself.
  EXPECT_EQ(dateWithHour(base, -1, 30).time_since_epoch() % 1s, 0s);
  parts = localParts(dateWithHour(base, 3, -1));
  EXPECT_EQ(parts.tm_hour, 3);
  EXPECT_EQ(parts.tm_min, 47);
}

TEST(CalendarDateTest, NextHourMovesToTomorrowWhenNotInFuture) {
  PlistDate now = Clock::now();
  struct tm parts = localParts(now);
  // Asking for the current hour and minute forces the move. At 14:47:33 the candidate is 14:47:00,
  // which is not in the future, so the answer is 14:47:00 tomorrow.
  PlistDate next = nextHour(now, parts.tm_hour, parts.tm_min);
  EXPECT_EQ(next, dateOffsetBy(dateWithHour(now, parts.tm_hour, parts.tm_min), 1, kScaleDay));
  EXPECT_TRUE(inTheFuture(next));
}

TEST(CalendarDateTest, OffsetsByScale) {
  // The odd nanoseconds show that an offset keeps the part of the date below a second.
  PlistDate base = todayAt(10, 0) + 123456ns;
  EXPECT_EQ(dateOffsetBy(base, 0, true, kScaleYear), base);
  // Scale 6 lies one past kScaleYear; an unknown scale leaves the date as it was.
  EXPECT_EQ(dateOffsetBy(base, 5, 6u), base);
  EXPECT_EQ(dateOffsetBy(base, 90, kScaleMinute), base + 90min);
  EXPECT_EQ(dateOffsetBy(base, 2, true, kScaleHour), base - 2h);
  EXPECT_EQ(localParts(dateOffsetBy(base, 1, kScaleWeek)).tm_wday, localParts(base).tm_wday);
  struct tm month = localParts(dateOffsetBy(base, 1, kScaleMonth));
  // Adding 12 before the remainder handles the turn of the year: from December (11) to January (0)
  // gives (0 + 12 - 11) % 12 = 1.
  EXPECT_EQ((month.tm_mon + 12 - localParts(base).tm_mon) % 12, 1);
  EXPECT_EQ(localParts(dateOffsetBy(base, 1, true, kScaleYear)).tm_year, localParts(base).tm_year - 1);
}

// A count the calendar cannot hold is out of range, never wrapped into a date on the
// other side.
TEST(CalendarDateTest, ACountPastTheCalendarsRangeIsRefused) {
  const PlistDate base = todayAt(10, 0);
  EXPECT_THROW(dateOffsetBy(base, std::numeric_limits<long>::max(), kScaleYear), KLException);
  EXPECT_THROW(dateOffsetBy(base, std::numeric_limits<long>::max(), true, kScaleDay), KLException);
  // One more than a 32-bit count holds. Cut to 32 bits it would turn negative and give a date in
  // the past; taken in full, 2,147,483,648 minutes are about 4,083 years, beyond PlistDate as
  // well.
  EXPECT_THROW(dateOffsetBy(base, long(std::numeric_limits<int32_t>::max()) + 1, kScaleMinute), KLException);
}

TEST(CalendarDateTest, ComparisonsWithNow) {
  // An hour's margin on either side keeps the results independent of the time that passes between
  // these calls and the comparisons.
  PlistDate past = Clock::now() - 1h, future = Clock::now() + 1h;
  EXPECT_TRUE(inThePast(past));
  EXPECT_TRUE(notInTheFuture(past));
  EXPECT_FALSE(notInThePast(past));
  EXPECT_TRUE(inTheFuture(future));
  EXPECT_TRUE(notInThePast(future));
  EXPECT_EQ(EarlierOfDates(past, future), past);
  EXPECT_EQ(LaterOfDates(past, future), future);
  // A missing date never wins over a present one, whichever of the two functions is asked; only
  // two missing dates give none.
  EXPECT_EQ(EarlierOfDates(std::nullopt, future), future);
  EXPECT_EQ(LaterOfDates(past, std::nullopt), past);
  EXPECT_EQ(LaterOfDates(std::nullopt, std::nullopt), std::nullopt);
}

TEST(CalendarDateTest, MinuteWindows) {
  // Windows are in minutes of the day: 1380 to 60 runs from 23:00 past midnight to 01:00, 540 to
  // 1020 from 09:00 to 17:00. The start belongs to the window and the end does not. Equal bounds,
  // as in 600 to 600, cover the whole day.
  const struct {
    int start, end, hour, minute;
    bool expected;
  } cases[] = {
      {1380, 60, 23, 30, true}, {1380, 60, 0, 30, true},  {1380, 60, 12, 0, false}, {1380, 60, 1, 0, false},
      {600, 600, 3, 17, true},  {600, 600, 10, 0, true},  {540, 1020, 9, 0, true},  {540, 1020, 17, 0, false},
      {540, 1020, 8, 59, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(betweenMinute(todayAt(c.hour, c.minute), c.start, c.end), c.expected)
        << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
  }
  // Seconds are ignored, so 16:59:59 is still minute 1019: outside the wrapped window that starts
  // at 1020 and inside the one that ends there.
  EXPECT_FALSE(betweenMinute(todayAt(16, 59, 59), 1020, 540));
  EXPECT_TRUE(betweenMinute(todayAt(16, 59, 59), 540, 1020));
  EXPECT_EQ(minuteOfDay(todayAt(13, 7, 40)), 787);
}

TEST(CalendarDateTest, HalfOpenIntervals) {
  PlistDate end = todayAt(12, 0);
  DateInterval interval = DateInterval::makeWithEndDate(end, 60);
  EXPECT_EQ(interval.startDate(), end - 60s);
  EXPECT_TRUE(interval.enclosesDate(end - 60s));
  EXPECT_TRUE(interval.enclosesDate(end - 1ns));
  EXPECT_FALSE(interval.enclosesDate(end));
  // This interval starts 10 seconds after the other ends. The union covers the gap too, from the
  // earlier start to the later end, in either order of the operands.
  DateInterval later(end + 10s, end + 20s);
  EXPECT_EQ(interval.unionWithDateInterval(later), DateInterval(end - 60s, end + 20s));
  EXPECT_EQ(later.unionWithDateInterval(interval), DateInterval(end - 60s, end + 20s));
}

TEST(CalendarDateTest, UTCDateTimeAndTimespecArithmetic) {
  struct timespec half {0, 500000000};
  UTCDateTime value;
  TimespecToUTCDateTime(half, &value);
  // Half a second is 32768/65536, and second 0 of 1970 is 2,082,844,800 seconds after the start of
  // 1904.
  EXPECT_EQ(value, (UTCDateTime{0, 2082844800, 32768}));
  struct timespec back {};
  UTCDateTimeToTimespec(value, &back);
  EXPECT_EQ(back.tv_sec, 0);
  EXPECT_EQ(back.tv_nsec, 500000000);

  // A date in 2040 needs the high word (seconds since 1904 pass 2^32 in 2040).
  struct timespec late {2240524800, 0};
  TimespecToUTCDateTime(late, &value);
  // 2,240,524,800 + 2,082,844,800 = 4,323,369,600, which is 2^32 plus 28,402,304, so the high word
  // becomes 1.
  EXPECT_EQ(value.highSeconds, 1);
  EXPECT_EQ(value.fraction, 0);
  UTCDateTimeToTimespec(value, &back);
  EXPECT_EQ(back.tv_sec, 2240524800);

  // A file time set from a stored date reads back as the same date.
  for (uint16_t fraction : {uint16_t(1), uint16_t(8090), uint16_t(65535)}) {
    // One unit of fraction is about 15,258.79 ns. Cut to 15,258 ns it would read back as fraction
    // 0, so the conversion has to give 15,259.
    UTCDateTimeToTimespec(UTCDateTime{0, 3782844800u, fraction}, &back);
    TimespecToUTCDateTime(back, &value);
    EXPECT_EQ(value.fraction, fraction);
  }
}

// Times outside the 48 bits of seconds since 1904 take the nearest date held, never a
// wrapped one (1901 once came back as 2486); none of them reads as "no date".
TEST(CalendarDateTest, TimesOutsideTheRangeTakeTheNearestDate) {
  const int64_t first = -kUTCDateTimeEpochOffset;
  // The highest second is 2^48 - 1 counted from 1904, moved here to the 1970 epoch of timespec.
  const int64_t last = (int64_t(1) << 48) - 1 - kUTCDateTimeEpochOffset;
  struct Case {
    const char* what;
    struct timespec time;
    UTCDateTime expected;
    bool held;
  };
  // The first instant of 1904 would be all zero, which means no date, so it becomes the earliest
  // date and counts as not held. 999,999,999 ns is 65,535.99 units and stays at 65535 instead of
  // carrying into the next second. Adding the epoch offset to the latest time_t would overflow 64
  // bits, so the range has to be settled before that sum.
  const Case cases[] = {
      {"1901-01-01", {-2177452800, 0}, kEarliestUTCDateTime, false},
      {"a second before 1904", {first - 1, 999999999}, kEarliestUTCDateTime, false},
      {"the first instant of 1904", {first, 0}, kEarliestUTCDateTime, false},
      {"the earliest date held", {first, 15259}, kEarliestUTCDateTime, true},
      {"the end of the first second of 1904", {first, 999999999}, UTCDateTime{0, 0, 65535}, true},
      {"the earliest time_t", {std::numeric_limits<time_t>::min(), 0}, kEarliestUTCDateTime, false},
      {"the last second held", {last, 0}, UTCDateTime{0xFFFF, 0xFFFFFFFF, 0}, true},
      {"past the last second", {last + 1, 0}, kLatestUTCDateTime, false},
      {"the latest time_t", {std::numeric_limits<time_t>::max(), 0}, kLatestUTCDateTime, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UTCDateTime value;
    EXPECT_EQ(TimespecToUTCDateTime(c.time, &value), c.held);
    EXPECT_EQ(value, c.expected);
  }
  // The earliest date comes back in its first second of 1904.
  struct timespec back {};
  UTCDateTimeToTimespec(kEarliestUTCDateTime, &back);
  EXPECT_EQ(back.tv_sec, first);
  EXPECT_EQ(back.tv_nsec, 15259);
}

TEST(CalendarDateTest, DateConversionsRoundTrip) {
  PlistDate date = PlistDate(1700000000s + 250ms);
  UTCDateTime value = UTCDateTimeOfDate(date);
  // 250 ms is exactly 16384/65536, so the way back can be compared for equality.
  EXPECT_EQ(value.fraction, 16384);
  EXPECT_EQ(newCFDateWithUTCDateTime(value), date);

  struct timespec spec = BSDTimeSpec(date);
  EXPECT_EQ(spec.tv_sec, 1700000000);
  EXPECT_EQ(spec.tv_nsec, 250000000);
  EXPECT_EQ(newCFDateWithBSDTimeSpec(spec), date);
  // This timespec answers no date rather than raising, unlike one too late for a PlistDate.
  EXPECT_EQ(newCFDateWithBSDTimeSpec(timespec{0, 123}), std::nullopt);
  struct timespec before1970 = BSDTimeSpec(PlistDate(-1500ms));
  // For -1.5 seconds both fields carry the sign: -1 second and -500,000,000 ns add up to the date.
  EXPECT_EQ(before1970.tv_sec, -1);
  EXPECT_EQ(before1970.tv_nsec, -500000000);
}

// Neighbouring fractions are about 15,259 ns apart, far wider than a nanosecond, so all 65,536
// values can survive the trip through a date. ASSERT ends the loop at the first loss instead of
// reporting thousands.
TEST(CalendarDateTest, EveryStoredFractionComesBackFromItsDate) {
  for (uint32_t fraction = 0; fraction < 65536; ++fraction) {
    UTCDateTime stored{0, 3900000000u, uint16_t(fraction)};
    UTCDateTime again = UTCDateTimeOfDate(newCFDateWithUTCDateTime(stored));
    ASSERT_EQ(again.lowSeconds, stored.lowSeconds) << fraction;
    ASSERT_EQ(again.fraction, stored.fraction) << fraction;
  }
}

TEST(CalendarDateTest, ConversionFailuresRaiseDate) {
  // Before 1904 has no UTCDateTime; past 2262 no PlistDate.
  try {
    UTCDateTimeOfDate(PlistDate(-(kUTCDateTimeEpochOffset + 10) * 1s));
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Date");
    EXPECT_EQ(e.reason(), "failed UTCDateTime conversion");
  }
  EXPECT_THROW(newCFDateWithUTCDateTime(UTCDateTime{0xFFFF, 0xFFFFFFFF, 0}), KLException);
  EXPECT_THROW(newCFDateWithBSDTimeSpec(timespec{INT64_MAX, 0}), KLException);
}

TEST(CalendarDateTest, UTCDateTimeText) {
  EXPECT_EQ(stringWithUTCDateTime(UTCDateTime{}), "(null)");
  std::string text = stringWithUTCDateTime(UTCDateTimeOfDate(PlistDate(1700000000s)));
  // Only the length and two separators are checked, so the test does not depend on the zone the
  // text is written in.
  ASSERT_EQ(text.size(), 25u) << text;
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[13], ':');
  // Beyond what a PlistDate holds, still formatted.
  EXPECT_EQ(stringWithUTCDateTime(UTCDateTime{0x1, 0, 0}).substr(0, 5), "2040-");
}

}  // namespace
}  // namespace kavrell

namespace kavrell {
namespace {

// Sets the calendar's zone for one scope. The old name is saved before the constructor's body
// changes the setting, and the destructor puts it back even when an ASSERT leaves the test early.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : saved_(calendarTimeZoneName()) { EXPECT_TRUE(setCalendarTimeZone(zone)); }
  ~ScopedZone() { setCalendarTimeZone(saved_); }

 private:
  std::string saved_;
};

// timegm takes the fields as UTC, so the instant stays the same under any ScopedZone. tm counts
// years from 1900 and months from 0: March 2026 is 126 and 2.
PlistDate utc(int year, int month, int day, int hour, int minute) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

TEST(CalendarSettingsTest, TimeZoneIsSetThroughTheCalendarLayer) {
  ScopedZone zone("Asia/Kolkata");
  EXPECT_EQ(calendarTimeZoneName(), "Asia/Kolkata");
  EXPECT_FALSE(setCalendarTimeZone("Nowhere/Atlantis"));
  EXPECT_EQ(calendarTimeZoneName(), "Asia/Kolkata");
  CalendarFields fields = calendarFieldsOfDate(utc(2026, 3, 1, 0, 0));
  // Midnight UTC is 05:30 in Kolkata; as one number, minute 330, it checks hour and minute
  // together.
  EXPECT_EQ(fields.hour * 60 + fields.minute, 5 * 60 + 30);
  EXPECT_EQ(fields.weekday, 1);  // a Sunday
  EXPECT_EQ(calendarWeekdayRange().first, 1);
  EXPECT_EQ(calendarWeekdayRange().count, 7);
  EXPECT_EQ(calendarMonthRange().first, 1);
  EXPECT_EQ(calendarMonthRange().count, 12);
}

TEST(CalendarSearchTest, FindsStrictMatchesBothWaysWithinItsBudget) {
  ScopedZone zone("UTC");
  // 09:30:00 on weekday 3 (Tuesday), third of its month. March 2026 begins on a Sunday, so its
  // Tuesdays are the 3rd, 10th and 17th.
  CalendarMatch thirdTuesday{9, 30, 0, 3, 3, std::nullopt};
  CalendarSearch search(400);
  EXPECT_EQ(search.nextDateAfter(utc(2026, 3, 1, 0, 0), thirdTuesday), utc(2026, 3, 17, 9, 30));
  // Starting exactly on a match must not return it, so the answer moves on to April 21; the search
  // backwards below moves to February 17 likewise.
  EXPECT_EQ(search.nextDateAfter(utc(2026, 3, 17, 9, 30), thirdTuesday), utc(2026, 4, 21, 9, 30));
  EXPECT_EQ(search.previousDateBefore(utc(2026, 3, 17, 9, 30), thirdTuesday), utc(2026, 2, 17, 9, 30));
  CalendarMatch the31st{0, 0, 0, std::nullopt, std::nullopt, 31};
  // April has no day 31, so the search passes over the whole month instead of settling for its
  // last day.
  EXPECT_EQ(search.nextDateAfter(utc(2026, 4, 1, 0, 0), the31st), utc(2026, 5, 31, 0, 0));

  CalendarSearch small(10);
  // May 31 is 60 days away, so a budget of 10 days runs out first, and every one of them is
  // counted.
  EXPECT_EQ(small.nextDateAfter(utc(2026, 4, 1, 0, 0), the31st), std::nullopt);
  EXPECT_EQ(small.stepsTaken(), 10u);
  CalendarSearch none(1000);
  EXPECT_EQ(none.nextDateAfter(utc(2026, 4, 1, 0, 0), CalendarMatch{0, 0, 0, std::nullopt, std::nullopt, 32}),
            std::nullopt);
  EXPECT_EQ(none.nextDateAfter(utc(2026, 4, 1, 0, 0), CalendarMatch{24, 0, 0, std::nullopt, std::nullopt, 1}),
            std::nullopt);
  EXPECT_EQ(none.stepsTaken(), 0u);  // what no day can match is not searched for
}

}  // namespace
}  // namespace kavrell
