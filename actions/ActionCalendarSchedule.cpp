/*
 * Supplies what schedules that fire at a time of day have in common: an hour and minute, their
 * stored form, and weekday and month names for descriptions. The names come from one process-wide
 * cache that refills itself once the calendar settings have changed, and lookups by number combine
 * those lists with the calendar's ranges. Hour and minute are plain integers that may lie outside
 * a real time of day, which hasTimeOfDay detects. Decoding takes either the hour and minute keys
 * or the older count of minutes, while encoding writes the hour and minute.
 */
#include "actions/ActionCalendarSchedule.h"

#include <mutex>

#include "actions/ActionTypedDecoding.h"
#include "foundation/HumanReadableString.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

const std::vector<std::string> kEnglishWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
const std::vector<std::string> kEnglishMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};

// Names made once per calendar setting.
class NameCache {
 public:
  // Returns a copy made under the lock, so a refill on another thread cannot change the list a
  // caller is reading.
  std::vector<std::string> names(bool weekdays) {
    std::lock_guard guard(lock_);
    // The flag is needed besides the number, because a first settings generation of 0 would equal
    // the initial value and leave the lists empty.
    if (generation_ != calendarSettingsGeneration() || !filled_) fill();
    return weekdays ? weekdays_ : months_;
  }

 private:
  void fill() {
    // The generation is read before the names. If the settings change during the fill, the older
    // number stays here and the next call fills again; read last, it could mark outdated names as
    // current.
    generation_ = calendarSettingsGeneration();
    weekdays_ = standaloneWeekdayNames();
    // A list that is too short is replaced whole, so two languages are never mixed.
    if (int64_t(weekdays_.size()) < calendarWeekdayRange().count) weekdays_ = kEnglishWeekdays;
    months_ = standaloneMonthNames();
    if (int64_t(months_.size()) < calendarMonthRange().count) months_ = kEnglishMonths;
    filled_ = true;
  }

  std::mutex lock_;
  bool filled_ = false;
  uint64_t generation_ = 0;
  std::vector<std::string> weekdays_;
  std::vector<std::string> months_;
};

NameCache& nameCache() {
  static NameCache cache;
  return cache;
}

std::string nameIn(const std::vector<std::string>& names, const CalendarRange& range, int64_t number) {
  // The range test comes first, since a number below the range would wrap to a huge index. The
  // size test covers a list shorter than the range. With a range starting at 1, number 3 reads
  // index 2.
  if (!range.contains(number) || size_t(number - range.first) >= names.size()) return "";
  return names[size_t(number - range.first)];
}

}  // namespace

ActionCalendarSchedule::ActionCalendarSchedule() { setPreActionPowerRequest(1); }

PlistDate ActionCalendarSchedule::time() const { return todayWithHour(int(hour_), int(minute_)); }

void ActionCalendarSchedule::setTime(PlistDate date) {
  CalendarFields fields = calendarFieldsOfDate(date);
  hour_ = fields.hour;
  minute_ = fields.minute;
}

CalendarRange ActionCalendarSchedule::weekdayRange() { return calendarWeekdayRange(); }

CalendarRange ActionCalendarSchedule::monthRange() { return calendarMonthRange(); }

std::vector<std::string> ActionCalendarSchedule::weekdayNames() { return nameCache().names(true); }

std::vector<std::string> ActionCalendarSchedule::monthNames() { return nameCache().names(false); }

std::string ActionCalendarSchedule::nameOfWeekday(int64_t weekday) {
  return nameIn(weekdayNames(), weekdayRange(), weekday);
}

std::string ActionCalendarSchedule::nameOfMonth(int64_t month) { return nameIn(monthNames(), monthRange(), month); }

std::string ActionCalendarSchedule::readableListFromComponents(const std::vector<std::string>& components) {
  std::string text;
  for (size_t i = 0; i < components.size(); ++i) {
    // With three components, i = 1 adds a comma and i = 2, the last, adds the "and".
    if (i > 0) text += i + 1 == components.size() ? " and " : ", ";
    text += components[i];
  }
  return text;
}

ActionScheduleRef ActionCalendarSchedule::copy() const { return std::make_shared<ActionCalendarSchedule>(*this); }

bool ActionCalendarSchedule::equalFields(const ActionSchedule& other) const {
  // The cast is not checked at run time, so the other schedule must be of this class or derived
  // from it.
  const auto& calendar = static_cast<const ActionCalendarSchedule&>(other);
  return ActionSchedule::equalFields(other) && hour_ == calendar.hour_ && minute_ == calendar.minute_;
}

bool ActionCalendarSchedule::hasTimeOfDay() const { return hour_ >= 0 && hour_ <= 23 && minute_ >= 0 && minute_ <= 59; }

std::string ActionCalendarSchedule::timeDescription() const { return stringWithReadableShortTime(time()); }

CalendarMatch ActionCalendarSchedule::matchAtTime() const {
  CalendarMatch match;
  match.hour = hour_;
  match.minute = minute_;
  return match;
}

void ActionCalendarSchedule::encodeWithCoder(KeyedArchiver& coder) const {
  ActionSchedule::encodeWithCoder(coder);
  coder.encodeInt64(hour_, kHourKey);
  coder.encodeInt64(minute_, kMinuteKey);
}

void ActionCalendarSchedule::decodeFields(KeyedUnarchiver& coder) {
  ActionSchedule::decodeFields(coder);
  // The hour key alone decides which form the document has; the older count is not looked at when
  // it is present.
  if (coder.containsValue(kHourKey)) {
    hour_ = actioncoding::decodeInteger(coder, kHourKey);
    minute_ = actioncoding::decodeInteger(coder, kMinuteKey);
    return;
  }
  // A count of minutes no date can hold gives a time that never fires.
  int64_t minutes = actioncoding::decodeInteger(coder, kMinutesKey);
  // The product is formed in floating point, so a huge count cannot overflow an integer; 90
  // minutes becomes 5400 seconds.
  std::optional<PlistDate> instant = dateFromReferenceInterval(double(minutes) * 60.0);
  if (!instant) {
    hour_ = minute_ = -1;
    return;
  }
  // The hour depends on the current time zone: a count of 90 is 01:30 UTC, which reads as 02:30
  // one hour ahead.
  setTime(*instant);
}

}  // namespace kavrell
