/*
 * Answers calendar questions by setting one ICU calendar to a time and then reading or moving its
 * fields. The span and field queries begin with setTime, so whatever an earlier call left in the
 * calendar doesn't matter. Spans run between two computed starts of day instead of adding 86400
 * seconds, which keeps days of 23 or 25 hours right. Even const methods move the calendar, so
 * calls must not overlap.
 */
#include "desktop/layers/model/CalendarEnvironment.h"

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cmath>

namespace kavrell {

namespace {

icu::UnicodeString unicode(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU works in milliseconds and refuses times outside about ±2.9e5 years; anything that
// is not a finite time in a sane range is no calendar date here.
bool usable(double time) { return std::isfinite(time) && std::fabs(time) < 1e13; }

}  // namespace

CalendarEnvironment::CalendarEnvironment(const std::string& timeZone, const std::string& locale, Clock clock)
    : zone_(timeZone), locale_(locale), clock_(std::move(clock)) {
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone* zone = icu::TimeZone::createTimeZone(unicode(timeZone));
  // createInstance adopts the zone, so it must not be deleted here.
  calendar_.reset(icu::Calendar::createInstance(zone, icu::Locale::createCanonical(locale.c_str()), status));
  // Without a calendar setTime fails: spans are then empty, day, month and year read 0, and format
  // gives an empty string.
  if (U_FAILURE(status)) calendar_.reset();
  if (!clock_) clock_ = [] { return secondsOf(std::chrono::system_clock::now()); };
}

std::shared_ptr<CalendarEnvironment> CalendarEnvironment::makeCurrent() {
  // createDefault hands over a copy that the caller owns. Zone and locale are read once, so later
  // changes to the process defaults don't reach this object.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  return std::make_shared<CalendarEnvironment>(utf8(id), icu::Locale::getDefault().getName(),
                                               [] { return secondsOf(std::chrono::system_clock::now()); });
}

CalendarEnvironment::~CalendarEnvironment() = default;

double CalendarEnvironment::secondsOf(PlistDate date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

PlistDate CalendarEnvironment::dateOf(double seconds) {
  return PlistDate{std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double>(seconds))};
}

bool CalendarEnvironment::setTime(double time) const {
  if (!calendar_ || !usable(time)) return false;
  UErrorCode status = U_ZERO_ERROR;
  calendar_->setTime(time * 1000.0, status);
  return U_SUCCESS(status);
}

// The start of the day of the calendar's current time (midnight, or the first moment of
// a day whose midnight a clock change skips).
std::optional<double> CalendarEnvironment::startOfDayAt() const {
  UErrorCode status = U_ZERO_ERROR;
  calendar_->set(UCAL_HOUR_OF_DAY, 0);
  calendar_->set(UCAL_MINUTE, 0);
  calendar_->set(UCAL_SECOND, 0);
  calendar_->set(UCAL_MILLISECOND, 0);
  // The set calls only record fields; getTime computes the time from them. The calendar is left at
  // that start, and day, week and month step on from there.
  const UDate start = calendar_->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return start / 1000.0;
}

std::optional<TimeSpan> CalendarEnvironment::day(double time) const {
  if (!setTime(time)) return std::nullopt;
  auto start = startOfDayAt();
  if (!start) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  calendar_->add(UCAL_DATE, 1, status);
  // The end needs its own start of day: if midnight was skipped and the day began at 01:00, adding
  // a day lands on 01:00 and has to be cut back to 00:00.
  auto end = U_SUCCESS(status) ? startOfDayAt() : std::nullopt;
  if (!end || *end <= *start) return std::nullopt;
  return TimeSpan{*start, *end - *start};
}

std::optional<TimeSpan> CalendarEnvironment::week(double time) const {
  if (!setTime(time)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // UCAL_DOW_LOCAL counts from 1 at the locale's first weekday. With weeks starting on Monday, a
  // Wednesday gives 3 - 1 = 2, so the calendar goes back two days.
  const int intoWeek = calendar_->get(UCAL_DOW_LOCAL, status) - 1;
  if (U_FAILURE(status)) return std::nullopt;
  calendar_->add(UCAL_DATE, -intoWeek, status);
  auto start = U_SUCCESS(status) ? startOfDayAt() : std::nullopt;
  if (!start) return std::nullopt;
  calendar_->add(UCAL_DATE, weekdayCount(), status);
  auto end = U_SUCCESS(status) ? startOfDayAt() : std::nullopt;
  if (!end || *end <= *start) return std::nullopt;
  return TimeSpan{*start, *end - *start};
}

std::optional<TimeSpan> CalendarEnvironment::month(double time) const {
  if (!setTime(time)) return std::nullopt;
  // Going to the first before adding a month matters: from 31 January, add would pin the date to
  // the end of February and the month would end too early.
  calendar_->set(UCAL_DATE, 1);
  auto start = startOfDayAt();
  if (!start) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  calendar_->add(UCAL_MONTH, 1, status);
  auto end = U_SUCCESS(status) ? startOfDayAt() : std::nullopt;
  if (!end || *end <= *start) return std::nullopt;
  return TimeSpan{*start, *end - *start};
}

int CalendarEnvironment::weekdayCount() const {
  if (!calendar_) return 7;
  return calendar_->getMaximum(UCAL_DAY_OF_WEEK) - calendar_->getMinimum(UCAL_DAY_OF_WEEK) + 1;
}

// Answers 0 for an unusable time, which no real day of the month can be.
int CalendarEnvironment::dayOfMonth(double time) const {
  UErrorCode status = U_ZERO_ERROR;
  return setTime(time) ? calendar_->get(UCAL_DATE, status) : 0;
}

int CalendarEnvironment::monthNumber(double time) const {
  UErrorCode status = U_ZERO_ERROR;
  // ICU counts months from 0, so January reads 0 and becomes 1.
  return setTime(time) ? calendar_->get(UCAL_MONTH, status) + 1 : 0;
}

int CalendarEnvironment::year(double time) const {
  UErrorCode status = U_ZERO_ERROR;
  return setTime(time) ? calendar_->get(UCAL_EXTENDED_YEAR, status) : 0;
}

int CalendarEnvironment::monthKey(double time) const {
  UErrorCode status = U_ZERO_ERROR;
  if (!setTime(time)) return 0;
  const int year = calendar_->get(UCAL_EXTENDED_YEAR, status);
  // A factor above 12 keeps the order across years: December 2026 gives 2026 * 16 + 12 = 32428 and
  // January 2027 gives 32433. Keys of neighbouring months are therefore not always consecutive.
  return year * 16 + calendar_->get(UCAL_MONTH, status) + 1;
}

bool CalendarEnvironment::isFirstWeekday(double time) const {
  UErrorCode status = U_ZERO_ERROR;
  return setTime(time) && calendar_->get(UCAL_DOW_LOCAL, status) == 1 && U_SUCCESS(status);
}

std::string CalendarEnvironment::format(double time, const std::string& pattern) const {
  if (!calendar_ || !usable(time)) return {};
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat formatter(unicode(pattern), icu::Locale::createCanonical(locale_.c_str()), status);
  if (U_FAILURE(status)) return {};
  // The formatter takes a copy of the calendar and with it this object's zone; otherwise it would
  // write times in the process's default zone.
  formatter.setCalendar(*calendar_);
  icu::UnicodeString text;
  formatter.format(time * 1000.0, text);
  return utf8(text);
}

std::string CalendarEnvironment::patternForSkeleton(const std::string& skeleton) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icu::Locale::createCanonical(locale_.c_str()), status));
  // On failure the skeleton itself comes back, so callers still hold a non-empty pattern if they
  // passed one.
  if (U_FAILURE(status)) return skeleton;
  icu::UnicodeString pattern = generator->getBestPattern(unicode(skeleton), status);
  return U_SUCCESS(status) ? utf8(pattern) : skeleton;
}

std::string CalendarEnvironment::upperCased(const std::string& text) const {
  icu::UnicodeString value = unicode(text);
  // Case mapping depends on the locale: Turkish turns a small i into a dotted capital.
  value.toUpper(icu::Locale::createCanonical(locale_.c_str()));
  return utf8(value);
}

}  // namespace kavrell
