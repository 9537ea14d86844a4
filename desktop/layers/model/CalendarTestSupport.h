// Calendar environments for the layer navigation tests: fixed clocks in named zones and
// locales, and local wall times as seconds.
#pragma once

#include <memory>
#include <string>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "desktop/layers/model/CalendarEnvironment.h"

namespace kavrell::testing {

// Seconds of a local wall time in that zone (month 1-12).
inline double localTime(const std::string& zone, int year, int month, int day, int hour = 0, int minute = 0) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)), icu::Locale("en_US"), status));
  calendar->clear();
  calendar->set(year, month - 1, day, hour, minute, 0);
  return calendar->getTime(status) / 1000.0;
}

inline std::shared_ptr<CalendarEnvironment> environmentAt(const std::string& zone, const std::string& locale,
                                                          double now) {
  return std::make_shared<CalendarEnvironment>(zone, locale, [now] { return now; });
}

}  // namespace kavrell::testing
