// Test support for schedules: the calendar settings of a test (time zone and the en_US
// locale, restored afterwards) and local dates of the current time zone.
#pragma once

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "foundation/CalendarDate.h"

namespace kavrell {

class ScopedCalendarSettings {
 public:
  explicit ScopedCalendarSettings(const std::string& zone, const std::string& locale = "en_US")
      : zone_(calendarTimeZoneName()), locale_(calendarLocaleName()) {
    EXPECT_TRUE(setCalendarTimeZone(zone)) << zone;
    setCalendarLocale(locale);
  }
  ~ScopedCalendarSettings() {
    setCalendarTimeZone(zone_);
    setCalendarLocale(locale_);
  }
  ScopedCalendarSettings(const ScopedCalendarSettings&) = delete;
  ScopedCalendarSettings& operator=(const ScopedCalendarSettings&) = delete;

 private:
  std::string zone_;
  std::string locale_;
};

// The local date and time in the calendar's time zone (noon UTC lies on the same local
// day in every zone the tests use, so the day is found from there).
inline PlistDate localDate(int year, int month, int day, int hour, int minute) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = 12;
  PlistDate noonUTC = std::chrono::system_clock::from_time_t(timegm(&parts));
  return dateWithHour(noonUTC, hour, minute);
}

inline std::string localText(const std::optional<PlistDate>& date) {
  if (!date) return "none";
  CalendarFields f = calendarFieldsOfDate(*date);
  char text[48];
  snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld", (long long)f.year, (long long)f.month,
           (long long)f.day, (long long)f.hour, (long long)f.minute);
  return text;
}

}  // namespace kavrell
