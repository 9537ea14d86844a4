/*
 * Does calendar arithmetic on dates and converts them to and from UTCDateTime and timespec.
 * Calendar work takes one path: the date becomes whole milliseconds, a fresh ICU calendar is set
 * to it, fields are read, set or added, and the result comes back through a range check. Those
 * calendars follow ICU's process-wide default time zone and locale, and the setters here change
 * these and raise a shared generation counter. CalendarSearch walks day by day within a step
 * budget. The record conversions at the end use integer arithmetic instead, rounding in opposite
 * directions so that a fraction survives the round trip.
 */
#include "foundation/CalendarDate.h"

#include <unicode/calendar.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "foundation/KLException.h"

namespace kavrell {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::system_clock;

constexpr int64_t kNanosPerSecond = 1000000000;
// Whole seconds that a PlistDate (64-bit nanoseconds since 1970) can hold.
constexpr int64_t kMaxPlistSeconds = INT64_MAX / kNanosPerSecond;

KLException dateOutOfRange(double seconds) {
  KLException e(KLException::Date, "date out of range");
  e.setDetail(PlistValue(seconds), "Seconds");
  return e;
}

// Milliseconds since 1970 (ICU's UDate), rounded down so sub-millisecond parts can be kept apart.
double toUDate(PlistDate date) {
  // Rounding down also holds before 1970: -0.5 ms becomes -1 ms with 0.5 ms left over, so the
  // remainder is not negative.
  return double(std::chrono::floor<milliseconds>(date.time_since_epoch()).count());
}

PlistDate fromUDate(double ms) {
  // Written as a negated comparison so that NaN is refused too. The bound is 9223372036 seconds,
  // about 292 years either side of 1970; beyond it the nanosecond count would overflow.
  if (!(std::fabs(ms) < double(kMaxPlistSeconds) * 1000.0)) throw dateOutOfRange(ms / 1000.0);
  return PlistDate(duration_cast<Clock::duration>(milliseconds(int64_t(ms))));
}

// The user's current calendar (system time zone, default locale) set to date.
std::unique_ptr<icu::Calendar> calendarAt(double udate) {
  // Created anew for each call, so a changed default time zone or locale takes effect with the
  // next calculation.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status) || !calendar) {
    throw KLException(KLException::Date, "no calendar").setDetail(PlistValue(u_errorName(status)), "Status");
  }
  calendar->setTime(udate, status);
  return calendar;
}

int32_t field(const icu::Calendar& calendar, UCalendarDateFields which) {
  UErrorCode status = U_ZERO_ERROR;
  return calendar.get(which, status);
}

double timeOf(icu::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  // Setting fields reports no error; ICU resolves them when the time is asked for, so a failed
  // conversion shows up here.
  double udate = calendar.getTime(status);
  if (U_FAILURE(status)) {
    throw KLException(KLException::Date, "calendar conversion failed")
        .setDetail(PlistValue(u_errorName(status)), "Status");
  }
  return udate;
}

// The date made from the named leading fields of date, all smaller units at their first value.
PlistDate startOfFields(PlistDate date, std::initializer_list<UCalendarDateFields> fields) {
  auto calendar = calendarAt(toUDate(date));
  std::vector<std::pair<UCalendarDateFields, int32_t>> kept;
  // Read before clear(), which wipes them. With era, year and month kept, 17 May 2024 14:30
  // becomes 1 May 2024 00:00.
  for (auto f : fields) kept.emplace_back(f, field(*calendar, f));
  calendar->clear();
  // A cleared calendar would take the year 1970; the era's start is its first year.
  calendar->set(UCAL_YEAR, calendar->getMinimum(UCAL_YEAR));
  for (auto& [f, v] : kept) calendar->set(f, v);
  return fromUDate(timeOf(*calendar));
}

// Scales not listed count as years; dateOffsetBy turns away those above kScaleYear before it gets
// here.
UCalendarDateFields fieldOfScale(unsigned scale) {
  switch (scale) {
    case kScaleMinute: return UCAL_MINUTE;
    case kScaleHour: return UCAL_HOUR_OF_DAY;
    case kScaleDay: return UCAL_DATE;
    case kScaleWeek: return UCAL_WEEK_OF_YEAR;
    case kScaleMonth: return UCAL_MONTH;
    default: return UCAL_YEAR;
  }
}

// Raised after each change of zone or locale, so code that keeps computed dates can compare
// generations to see whether the settings moved.
std::atomic<uint64_t> settingsGeneration{0};
// Adds up the days examined by all searches on this thread; being per thread, it needs no lock.
thread_local uint64_t searchStepsOnThread = 0;

// Both ends count: weekdays 1 to 7 give 7 - 1 + 1 = 7.
int32_t fieldRangeCount(const icu::Calendar& calendar, UCalendarDateFields which) {
  return calendar.getMaximum(which) - calendar.getMinimum(which) + 1;
}

// A criterion that is absent accepts any day, and those present must all hold. The ordinal counts
// a weekday within its month: the 15th is the third of its weekday, whichever that is.
bool matchesDay(const icu::Calendar& day, const CalendarMatch& match) {
  if (match.weekday && field(day, UCAL_DAY_OF_WEEK) != *match.weekday) return false;
  if (match.weekdayOrdinal && field(day, UCAL_DAY_OF_WEEK_IN_MONTH) != *match.weekdayOrdinal) return false;
  return !match.dayOfMonth || field(day, UCAL_DATE) == *match.dayOfMonth;
}

// Whether some day can match: numbers outside the calendar's never do.
bool isSatisfiable(const icu::Calendar& calendar, const CalendarMatch& match) {
  // Spares the search from using up its budget on, say, weekday 9. Passing is no promise of a
  // match: first weekday of the month together with day 20 gets through, though day 20 is always a
  // third one, and then only the step limit ends the search.
  auto within = [&](const std::optional<int64_t>& value, UCalendarDateFields which) {
    return !value || (*value >= calendar.getMinimum(which) && *value <= calendar.getMaximum(which));
  };
  bool timeExists = match.hour >= 0 && match.hour <= 23 && match.minute >= 0 && match.minute <= 59 &&
                    match.second >= 0 && match.second <= 59;
  return timeExists && within(match.weekday, UCAL_DAY_OF_WEEK) && within(match.dayOfMonth, UCAL_DATE) &&
         (!match.weekdayOrdinal || (*match.weekdayOrdinal >= 1 && *match.weekdayOrdinal <= 5));
}

// The day's date at the match's time, resolved by the calendar.
double timeOnDay(const icu::Calendar& day, const CalendarMatch& match) {
  // Works on a copy, because the search goes on stepping the original at noon. ICU calendars are
  // lenient by default, so a time skipped by a daylight saving change is shifted, not refused.
  std::unique_ptr<icu::Calendar> at(day.clone());
  at->set(UCAL_HOUR_OF_DAY, int32_t(match.hour));
  at->set(UCAL_MINUTE, int32_t(match.minute));
  at->set(UCAL_SECOND, int32_t(match.second));
  at->set(UCAL_MILLISECOND, 0);
  return timeOf(*at);
}

KLException conversionFailure(const char* api) {
  return KLException(KLException::Date, "failed UTCDateTime conversion").setPOSIXErr(ERANGE, api);
}

}  // namespace

bool setCalendarTimeZone(const std::string& zoneName) {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneName)));
  // ICU answers an unrecognised name with its "unknown" zone instead of failing; without this
  // check that zone would become the default. On false nothing has changed.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return false;
  // ICU takes ownership of the zone, hence the release.
  icu::TimeZone::adoptDefault(zone.release());
  ++settingsGeneration;
  return true;
}

std::string calendarTimeZoneName() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  std::string result;
  id.toUTF8String(result);
  return result;
}

void setCalendarLocale(const std::string& localeName) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale(localeName.c_str()), status);
  ++settingsGeneration;
}

std::string calendarLocaleName() { return icu::Locale::getDefault().getName(); }

uint64_t calendarSettingsGeneration() { return settingsGeneration.load(); }

CalendarRange calendarWeekdayRange() {
  // Any instant would do, since only the limits of the fields are read.
  auto calendar = calendarAt(0);
  return {calendar->getMinimum(UCAL_DAY_OF_WEEK), fieldRangeCount(*calendar, UCAL_DAY_OF_WEEK)};
}

CalendarRange calendarMonthRange() {
  auto calendar = calendarAt(0);
  // ICU numbers months from 0, so one is added to give 1 to 12, as calendarFieldsOfDate does.
  return {calendar->getMinimum(UCAL_MONTH) + 1, fieldRangeCount(*calendar, UCAL_MONTH)};
}

CalendarFields calendarFieldsOfDate(PlistDate date) {
  auto calendar = calendarAt(toUDate(date));
  // The extended year runs on through the eras, with 1 BC as 0, where the plain year would count
  // within its era.
  return {field(*calendar, UCAL_EXTENDED_YEAR), field(*calendar, UCAL_MONTH) + 1,   field(*calendar, UCAL_DATE),
          field(*calendar, UCAL_DAY_OF_WEEK),   field(*calendar, UCAL_HOUR_OF_DAY), field(*calendar, UCAL_MINUTE)};
}

uint64_t CalendarSearch::stepsOnThisThread() { return searchStepsOnThread; }

std::optional<PlistDate> CalendarSearch::nextDateAfter(PlistDate date, const CalendarMatch& match) {
  return search(date, match, 1);
}

std::optional<PlistDate> CalendarSearch::previousDateBefore(PlistDate date, const CalendarMatch& match) {
  return search(date, match, -1);
}

// Starts with the day of `from` itself. Looking forward for 09:00 from Monday 10:00, Monday's
// candidate is not later than `from`, so the walk goes on and returns Tuesday 09:00.
std::optional<PlistDate> CalendarSearch::search(PlistDate from, const CalendarMatch& match, int direction) {
  auto day = calendarAt(toUDate(from));
  if (!isSatisfiable(*day, match)) return std::nullopt;
  // Days are stepped at noon, which every day has, so a step never skips or repeats one.
  day->set(UCAL_HOUR_OF_DAY, 12);
  day->set(UCAL_MINUTE, 0);
  day->set(UCAL_SECOND, 0);
  day->set(UCAL_MILLISECOND, 0);
  // The count is a member and is not reset here, so successive searches on one object share the
  // budget. No date can therefore mean that the budget ran out, not just that nothing matches.
  while (steps_ < maxSteps_) {
    ++steps_;
    ++searchStepsOnThread;
    if (matchesDay(*day, match)) {
      PlistDate candidate = fromUDate(timeOnDay(*day, match));
      // Strict in both directions, so passing a result back in moves on to the next match instead
      // of returning the same one.
      if (direction > 0 ? candidate > from : candidate < from) return candidate;
    }
    UErrorCode status = U_ZERO_ERROR;
    day->add(UCAL_DATE, direction, status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  return std::nullopt;
}

PlistDate startOfToday() { return startOfDay(Clock::now()); }

PlistDate todayWithHour(int hour, int minute) { return dateWithHour(Clock::now(), hour, minute); }

PlistDate startOfDay(PlistDate date) { return startOfFields(date, {UCAL_ERA, UCAL_YEAR, UCAL_MONTH, UCAL_DATE}); }

PlistDate startOfMonth(PlistDate date) { return startOfFields(date, {UCAL_ERA, UCAL_YEAR, UCAL_MONTH}); }

PlistDate startOfYear(PlistDate date) { return startOfFields(date, {UCAL_ERA, UCAL_YEAR}); }

PlistDate startOfEra(PlistDate date) { return startOfFields(date, {UCAL_ERA}); }

// A negative hour or minute keeps the date's own, while seconds are cleared in any case: hour 9
// and minute -1 turn 14:25:40 into 09:25:00.
PlistDate dateWithHour(PlistDate date, int hour, int minute) {
  auto calendar = calendarAt(toUDate(date));
  if (hour >= 0) calendar->set(UCAL_HOUR_OF_DAY, hour);
  if (minute >= 0) calendar->set(UCAL_MINUTE, minute);
  calendar->set(UCAL_SECOND, 0);
  calendar->set(UCAL_MILLISECOND, 0);
  return fromUDate(timeOf(*calendar));
}

PlistDate nextHour(PlistDate date, int hour, int minute) {
  PlistDate result = dateWithHour(date, hour, minute);
  // The test is against the clock, not against `date`. Adding a calendar day rather than 24 hours
  // keeps the hour across a daylight saving change: 08:00 asked for at 10:00 today gives 08:00
  // tomorrow.
  if (!inTheFuture(result)) result = dateOffsetBy(result, 1, kScaleDay);
  return result;
}

PlistDate dateOffsetBy(PlistDate date, long count, unsigned scale) { return dateOffsetBy(date, count, false, scale); }

PlistDate dateOffsetBy(PlistDate date, long count, bool reverseDirection, unsigned scale) {
  // Handled before any conversion, so the date comes back exactly as given.
  if (count == 0 || scale > kScaleYear) return date;
  double udate = toUDate(date);
  // The part below one millisecond is carried over unchanged.
  auto subMillisecond = date.time_since_epoch() - duration_cast<Clock::duration>(milliseconds(int64_t(udate)));
  auto calendar = calendarAt(udate);
  UErrorCode status = U_ZERO_ERROR;
  // The calendar counts in 32 bits: a count past that is out of its range, never wrapped.
  const long signedCount = reverseDirection ? -count : count;
  if (signedCount > std::numeric_limits<int32_t>::max() || signedCount < std::numeric_limits<int32_t>::min())
    throw dateOutOfRange(udate / 1000.0);
  // The calendar keeps to valid days: 31 January plus one month is the last day of February.
  calendar->add(fieldOfScale(scale), int32_t(signedCount), status);
  if (U_FAILURE(status)) throw dateOutOfRange(udate / 1000.0);
  return fromUDate(timeOf(*calendar)) + subMillisecond;
}

// Each of these four reads the clock itself, so two calls in a row may judge a date against
// different instants. A date equal to now is neither past nor future.
bool inThePast(PlistDate date) { return date < Clock::now(); }
bool inTheFuture(PlistDate date) { return date > Clock::now(); }
bool notInThePast(PlistDate date) { return date >= Clock::now(); }
bool notInTheFuture(PlistDate date) { return date <= Clock::now(); }

// A missing date sets no bound, so the other one is returned; the result is empty only when both
// are.
std::optional<PlistDate> EarlierOfDates(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<PlistDate> LaterOfDates(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

int minuteOfDay(PlistDate date) {
  auto calendar = calendarAt(toUDate(date));
  return field(*calendar, UCAL_HOUR_OF_DAY) * 60 + field(*calendar, UCAL_MINUTE);
}

bool betweenMinute(PlistDate date, int startMinute, int endMinute) {
  auto calendar = calendarAt(toUDate(date));
  int64_t t = field(*calendar, UCAL_HOUR_OF_DAY) * 3600 + field(*calendar, UCAL_MINUTE) * 60 +
              field(*calendar, UCAL_SECOND);
  int64_t start = int64_t(startMinute) * 60, end = int64_t(endMinute) * 60;
  // The end is exclusive. A start that is not before the end wraps past midnight: 1320 to 360
  // covers 22:00 up to 06:00, and equal values cover the whole day.
  if (start < end) return start <= t && t < end;
  return t >= start || t < end;
}

DateInterval DateInterval::makeWithEndDate(PlistDate end, double seconds) {
  auto length = duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return DateInterval(end - length, end);
}

DateInterval DateInterval::unionWithDateInterval(const DateInterval& other) const {
  // Also covers any gap between the two: 1 to 2 joined with 5 to 6 gives 1 to 6.
  return DateInterval(std::min(start_, other.start_), std::max(end_, other.end_));
}

PlistDate newCFDateWithUTCDateTime(const UTCDateTime& value) {
  int64_t seconds = int64_t((uint64_t(value.highSeconds) << 32) | value.lowSeconds) - kUTCDateTimeEpochOffset;
  // The bounds themselves are refused, which leaves room for the fraction to be added without
  // overflowing 64 bits.
  if (seconds >= kMaxPlistSeconds || seconds <= -kMaxPlistSeconds) {
    throw conversionFailure("UCConvertUTCDateTimeToCFAbsoluteTime");
  }
  // Rounded up, so that the date gives the same fraction back (the way back rounds down):
  // a date read from a record and written again stays the same.
  int64_t nanos = (int64_t(value.fraction) * kNanosPerSecond + 65535) / 65536;
  return PlistDate(duration_cast<Clock::duration>(nanoseconds(seconds * kNanosPerSecond + nanos)));
}

UTCDateTime UTCDateTimeOfDate(PlistDate date) {
  auto sinceEpoch = duration_cast<nanoseconds>(date.time_since_epoch()).count();
  // Integer division rounds towards zero, so times before 1970 need the correction below: -0.25 s
  // gives 0 and -250000000, which becomes -1 and 750000000.
  int64_t seconds = sinceEpoch / kNanosPerSecond;
  int64_t nanos = sinceEpoch % kNanosPerSecond;
  if (nanos < 0) {  // whole seconds rounded down, the fraction is never negative
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  int64_t since1904 = seconds + kUTCDateTimeEpochOffset;
  // The record has 16 + 32 bits for the seconds; anything outside them would be cut off silently
  // by the casts.
  if (since1904 < 0 || since1904 >= (int64_t(1) << 48)) throw conversionFailure("UCConvertCFAbsoluteTimeToUTCDateTime");
  UTCDateTime result;
  result.highSeconds = uint16_t(uint64_t(since1904) >> 32);
  result.lowSeconds = uint32_t(since1904);
  // Rounds down to match the rounding up on the way in: fraction 1 was read as 15259 ns and gives
  // 1 again, where 15258 ns would give 0.
  result.fraction = uint16_t((nanos * 65536) / kNanosPerSecond);
  return result;
}

std::optional<PlistDate> newCFDateWithBSDTimeSpec(const struct timespec& value) {
  // Zero seconds stands for "no date", whatever the nanoseconds say.
  if (value.tv_sec == 0) return std::nullopt;
  if (value.tv_sec >= kMaxPlistSeconds || value.tv_sec <= -kMaxPlistSeconds) throw dateOutOfRange(double(value.tv_sec));
  return PlistDate(duration_cast<Clock::duration>(nanoseconds(int64_t(value.tv_sec) * kNanosPerSecond + value.tv_nsec)));
}

struct timespec BSDTimeSpec(PlistDate date) {
  auto sinceEpoch = duration_cast<nanoseconds>(date.time_since_epoch()).count();
  struct timespec result {};
  result.tv_sec = sinceEpoch / kNanosPerSecond;  // towards zero
  result.tv_nsec = sinceEpoch % kNanosPerSecond;
  return result;
}

std::string stringWithUTCDateTime(const UTCDateTime& value) {
  if (value.isZero()) return "(null)";
  static std::mutex lock;
  // Built once, on first use. If that fails the pointer stays null for good, and each later call
  // with a nonzero value throws.
  static std::unique_ptr<icu::SimpleDateFormat> formatter = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The fixed locale keeps the text independent of the user's settings.
    auto made = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("yyyy-MM-dd HH:mm:ss ZZZ"),
                                                        icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  if (!formatter) throw conversionFailure("UCConvertUTCDateTimeToCFAbsoluteTime");
  // UDate holds the whole 48-bit range, so no PlistDate is needed here.
  double seconds = double((uint64_t(value.highSeconds) << 32) | value.lowSeconds) - double(kUTCDateTimeEpochOffset);
  double udate = (seconds + value.fraction / 65536.0) * 1000.0;
  icu::UnicodeString text;
  {
    // Formatting changes the formatter's internal calendar, so threads must take turns with the
    // shared one.
    std::lock_guard guard(lock);
    formatter->format(udate, text);
  }
  std::string result;
  text.toUTF8String(result);
  return result;
}

void UTCDateTimeToTimespec(const UTCDateTime& value, struct timespec* out) {
  // Needs no range check, as 48 bits of seconds less the offset fit easily in 64 bits.
  out->tv_sec = int64_t((uint64_t(value.highSeconds) << 32) + value.lowSeconds) - kUTCDateTimeEpochOffset;
  // Rounded up, so that converting the time back gives the same fraction again.
  out->tv_nsec = long((uint64_t(value.fraction) * kNanosPerSecond + 65535) / 65536);
}

// Fills `out` in every case; false means that the time could not be represented and the nearest
// end of the range, or the earliest date, was stored instead.
bool TimespecToUTCDateTime(const struct timespec& value, UTCDateTime* out) {
  // Compared before adding the epoch offset, which could overflow near the ends of time_t.
  constexpr int64_t kFirstSecond = -kUTCDateTimeEpochOffset;
  constexpr int64_t kLastSecond = (int64_t(1) << 48) - 1 - kUTCDateTimeEpochOffset;
  if (int64_t(value.tv_sec) < kFirstSecond) {
    *out = kEarliestUTCDateTime;
    return false;
  }
  if (int64_t(value.tv_sec) > kLastSecond) {
    *out = kLatestUTCDateTime;
    return false;
  }
  uint64_t s = uint64_t(int64_t(value.tv_sec) + kUTCDateTimeEpochOffset);
  out->highSeconds = uint16_t(s >> 32);
  out->lowSeconds = uint32_t(s);
  // Expects nanoseconds from 0 to 999999999, so the quotient stays below 65536: 500000000 gives
  // 32768, half a second.
  out->fraction = value.tv_nsec == 0 ? 0 : uint16_t((uint64_t(value.tv_nsec) * 65536) / kNanosPerSecond);
  if (!out->isZero()) return true;
  *out = kEarliestUTCDateTime;  // the first instant of 1904 itself, which would read as no date
  return false;
}

}  // namespace kavrell
