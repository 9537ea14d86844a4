// CalendarDate: calendar operations on dates (PlistDate) in the user's current
// calendar and time zone, comparisons with the current time, minute-of-day windows,
// half-open date intervals, and conversions between PlistDate, the 64-bit
// UTCDateTime of file metadata and the POSIX timespec of file attributes.
// Every function is thread-safe (each call works on a calendar of its own); the
// calendar settings (time zone, locale) are process-wide.
// A calendar result outside the range of PlistDate (about 1678 to 2262) raises "Date".
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

// Calendar scales for offsets.
enum CalendarScale : unsigned {
  kScaleMinute = 0,
  kScaleHour = 1,
  kScaleDay = 2,
  kScaleWeek = 3,
  kScaleMonth = 4,
  kScaleYear = 5,
};

// Seconds between 1904-01-01 and 1970-01-01 (UTC).
constexpr int64_t kUTCDateTimeEpochOffset = 2082844800;

// Seconds since 1904-01-01 UTC (48 bits) plus a fraction in 1/65536 second.
// All fields zero stands for no date.
struct UTCDateTime {
  uint16_t highSeconds = 0;
  uint32_t lowSeconds = 0;
  uint16_t fraction = 0;
  bool isZero() const { return highSeconds == 0 && lowSeconds == 0 && fraction == 0; }
  bool operator==(const UTCDateTime&) const = default;
};

// Calendar settings of the process. setCalendarTimeZone takes a time zone name
// ("Europe/Berlin") and answers false, changing nothing, for a name it does not know;
// setCalendarLocale takes a locale name ("en_US"). Both apply to every calendar and
// date format made afterwards; the generation grows with each change, so that
// formatters and name lists kept by others know when to make theirs again.
bool setCalendarTimeZone(const std::string& zoneName);
std::string calendarTimeZoneName();
void setCalendarLocale(const std::string& localeName);
std::string calendarLocaleName();
uint64_t calendarSettingsGeneration();

// Numbering of the current calendar: weekdays (1 = Sunday in the Gregorian calendar) and
// months (1 = January) as the first number and the count.
struct CalendarRange {
  int64_t first = 1;
  int64_t count = 0;
  bool contains(int64_t number) const { return number >= first && number < first + count; }
};
CalendarRange calendarWeekdayRange();
CalendarRange calendarMonthRange();

// The fields of a date in the current calendar; months and weekdays numbered as above.
struct CalendarFields {
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  int64_t weekday = 0;
  int64_t hour = 0;
  int64_t minute = 0;
};
CalendarFields calendarFieldsOfDate(PlistDate date);

// What a date must match in a CalendarSearch: a time of day and a weekday (optionally
// with its ordinal in the month, 1-5: the first to fifth such weekday), a day of the
// month, or both. A time that does not exist on a matching day resolves as the calendar
// resolves it (the wall-clock time of the day's later offset).
struct CalendarMatch {
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  std::optional<int64_t> weekday;
  std::optional<int64_t> weekdayOrdinal;
  std::optional<int64_t> dayOfMonth;
};

// Searches the current calendar day by day for dates that match exactly, within a budget
// of examined days shared by all the searches of one object: a search that spends the
// budget, or a match no day can meet, answers nothing. Used by one thread at a time.
class CalendarSearch {
 public:
  explicit CalendarSearch(uint64_t maxSteps) : maxSteps_(maxSteps) {}
  // The first matching date strictly after date.
  std::optional<PlistDate> nextDateAfter(PlistDate date, const CalendarMatch& match);
  // The last matching date strictly before date.
  std::optional<PlistDate> previousDateBefore(PlistDate date, const CalendarMatch& match);
  uint64_t stepsTaken() const { return steps_; }
  // Days examined by every search on the calling thread so far (for tests and diagnostics).
  static uint64_t stepsOnThisThread();

 private:
  std::optional<PlistDate> search(PlistDate from, const CalendarMatch& match, int direction);
  const uint64_t maxSteps_;
  uint64_t steps_ = 0;
};

// Relative dates.
PlistDate startOfToday();
PlistDate todayWithHour(int hour, int minute);
PlistDate startOfDay(PlistDate date);
PlistDate startOfMonth(PlistDate date);
PlistDate startOfYear(PlistDate date);
PlistDate startOfEra(PlistDate date);
// The date's day at hour:minute:00; -1 keeps the date's own hour or minute.
PlistDate dateWithHour(PlistDate date, int hour, int minute);
// dateWithHour, moved on by one day when the result is not in the future.
PlistDate nextHour(PlistDate date, int hour, int minute);
PlistDate dateOffsetBy(PlistDate date, long count, unsigned scale);
PlistDate dateOffsetBy(PlistDate date, long count, bool reverseDirection, unsigned scale);

// Comparisons with now.
bool inThePast(PlistDate date);
bool inTheFuture(PlistDate date);
bool notInThePast(PlistDate date);
bool notInTheFuture(PlistDate date);
std::optional<PlistDate> EarlierOfDates(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b);
std::optional<PlistDate> LaterOfDates(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b);

// Clock periods.
int minuteOfDay(PlistDate date);
// Whether the date's time of day lies in [a, b) minutes; a window with a >= b wraps past midnight.
bool betweenMinute(PlistDate date, int startMinute, int endMinute);

// A half-open interval [start, end).
class DateInterval {
 public:
  DateInterval(PlistDate start, PlistDate end) : start_(start), end_(end) {}
  static DateInterval makeWithEndDate(PlistDate end, double seconds);
  PlistDate startDate() const { return start_; }
  PlistDate endDate() const { return end_; }
  bool enclosesDate(PlistDate date) const { return date >= start_ && date < end_; }
  DateInterval unionWithDateInterval(const DateInterval& other) const;
  bool operator==(const DateInterval&) const = default;

 private:
  PlistDate start_;
  PlistDate end_;
};

// Conversions. A failing conversion raises "Date" "failed UTCDateTime conversion".
PlistDate newCFDateWithUTCDateTime(const UTCDateTime& value);
UTCDateTime UTCDateTimeOfDate(PlistDate date);
std::optional<PlistDate> newCFDateWithBSDTimeSpec(const struct timespec& value);
struct timespec BSDTimeSpec(PlistDate date);
std::string stringWithUTCDateTime(const UTCDateTime& value);
void UTCDateTimeToTimespec(const UTCDateTime& value, struct timespec* out);
// A time the 48 bits of seconds cannot hold becomes the nearest date they do: before
// 1904 the earliest, 1904-01-01 00:00:00 UTC and 1/65,536 of a second (all zero would
// read as no date), past their end the latest. Answers whether the time was held as it is.
bool TimespecToUTCDateTime(const struct timespec& value, UTCDateTime* out);
// The earliest and the latest date a UTCDateTime holds.
constexpr UTCDateTime kEarliestUTCDateTime{0, 0, 1};
constexpr UTCDateTime kLatestUTCDateTime{0xFFFF, 0xFFFFFFFF, 0xFFFF};

}  // namespace kavrell
