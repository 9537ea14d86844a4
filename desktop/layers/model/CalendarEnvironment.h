// CalendarEnvironment: the clock, time zone and locale that the calendar sidebar works
// in, with the calendar arithmetic (days, weeks, months that keep their real lengths
// across daylight-saving changes) and the date formats it draws. Times are seconds
// since 1970 as doubles, the unit all calendar geometry uses.
//
// Made once per sidebar (tests make their own with a fixed clock); copies share nothing.
// Main thread only: the ICU calendar inside is reused between calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <unicode/uversion.h>

#include "platform/PlistValue.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace kavrell {

// A stretch of time: start and length in seconds.
struct TimeSpan {
  double start = 0;
  double length = 0;
  double end() const { return start + length; }
  bool contains(double time) const { return time >= start && time < start + length; }
  bool operator==(const TimeSpan&) const = default;
};

class CalendarEnvironment {
 public:
  using Clock = std::function<double()>;

  // Time zone by identifier ("Europe/Berlin"), locale by identifier ("de_DE"); the clock
  // answers the current time. An unknown zone falls back to GMT, as ICU does.
  CalendarEnvironment(const std::string& timeZone, const std::string& locale, Clock clock);
  // The process's zone and locale and the system clock.
  static std::shared_ptr<CalendarEnvironment> makeCurrent();
  ~CalendarEnvironment();
  CalendarEnvironment(const CalendarEnvironment&) = delete;
  CalendarEnvironment& operator=(const CalendarEnvironment&) = delete;

  double now() const { return clock_(); }
  const std::string& localeIdentifier() const { return locale_; }

  // The calendar day, week and month holding a time; none where the calendar has none.
  std::optional<TimeSpan> day(double time) const;
  std::optional<TimeSpan> week(double time) const;
  std::optional<TimeSpan> month(double time) const;
  // The number of weekdays a week has.
  int weekdayCount() const;
  // Day of the month (1-31), month (1-12) and year of a time.
  int dayOfMonth(double time) const;
  int monthNumber(double time) const;
  int year(double time) const;
  // Year and month in one number that orders months (year x 16 + month).
  int monthKey(double time) const;
  // Whether the time's day is the locale's first day of the week.
  bool isFirstWeekday(double time) const;

  // The time in a date-format pattern ("LLLL", "cccccc", "yyyy").
  std::string format(double time, const std::string& pattern) const;
  // The pattern the locale derives from a skeleton ("ha": "3PM" in English, "15 Uhr" in German).
  std::string patternForSkeleton(const std::string& skeleton) const;
  std::string upperCased(const std::string& text) const;

  static double secondsOf(PlistDate date);
  static PlistDate dateOf(double seconds);

 private:
  bool setTime(double time) const;
  std::optional<double> startOfDayAt() const;

  std::string zone_;
  std::string locale_;
  Clock clock_;
  std::unique_ptr<icu::Calendar> calendar_;
};

}  // namespace kavrell
