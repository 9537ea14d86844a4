/*
 * Computes when an action set for a time of day on chosen weekdays runs next, and describes,
 * compares and archives that choice. The weekdays are one bit mask; editing and decoding both pass
 * it through setWeekdays, which trims it to the days the calendar has. The time of day is
 * inherited, and isValid asks for both parts before nextExecutionAfter searches or
 * displayDescription builds a text.
 */
#include "actions/ActionDailySchedule.h"

#include <algorithm>
#include <bit>

#include "actions/ActionTypedDecoding.h"

namespace kavrell {

ActionDailySchedule::ActionDailySchedule() { weekdays_ = allDaysMask(); }

uint16_t ActionDailySchedule::allDaysMask() {
  int64_t count = weekdayRange().count;
  // Seven weekdays give (1 << 7) - 1 = 0x7F. A count outside 1 to 15 shifts by 0 and gives an
  // empty mask.
  return uint16_t((1u << (count > 0 && count < 16 ? count : 0)) - 1);
}

void ActionDailySchedule::setWeekdays(uint64_t mask) {
  uint16_t kept = uint16_t(mask & allDaysMask());
  if (kept == 0) restoreDefaultOrdinal();
  weekdays_ = kept;
}

void ActionDailySchedule::enableWeekday(unsigned bit) {
  if (bit < 16) setWeekdays(weekdays_ | (1u << bit));
}

void ActionDailySchedule::disableWeekday(unsigned bit) {
  if (bit < 16) setWeekdays(weekdays_ & ~(1u << bit));
}

bool ActionDailySchedule::isValid() const { return (weekdays_ & allDaysMask()) != 0 && hasTimeOfDay(); }

bool ActionDailySchedule::onWeekdayNumber(int64_t weekday) const {
  int64_t bit = weekday - weekdayRange().first;
  return bit >= 0 && bit < 16 && onWeekday(unsigned(bit));
}

std::optional<PlistDate> ActionDailySchedule::nextExecutionAfter(PlistDate date, PlistDate now) const {
  if (!isValid()) return std::nullopt;
  // Today's occurrence is the first candidate: the search starts just before today.
  PlistDate from = std::max(date, startOfDay(now) - std::chrono::nanoseconds(1));
  CalendarSearch search(kMaxSearchSteps);
  CalendarMatch match = matchAtTime();
  // Each round steps to the next day's occurrence. With Monday alone chosen and a date after that
  // Monday's time, the seventh round reaches the following Monday.
  for (int day = 0; day <= 7; ++day) {
    std::optional<PlistDate> candidate = search.nextDateAfter(from, match);
    if (!candidate) return std::nullopt;
    if (onWeekdayNumber(calendarFieldsOfDate(*candidate).weekday)) return candidate;
    from = *candidate;
  }
  return std::nullopt;
}

std::string ActionDailySchedule::daysDescription() const {
  CalendarRange range = weekdayRange();
  std::vector<std::string> names;
  for (int64_t i = 0; i < range.count && i < 16; ++i) {
    if (onWeekday(unsigned(i))) names.push_back(nameOfWeekday(range.first + i));
  }
  unsigned run = weekdays_ >> std::countr_zero(weekdays_);
  // Adding 1 to an unbroken run of low ones carries past them all: 0b111 & 0b1000 is 0, while
  // 0b101 & 0b110 leaves 0b100.
  bool oneRun = (run & (run + 1)) == 0;
  if (names.size() >= 2 && oneRun) return names.front() + " through " + names.back();
  return readableListFromComponents(names);
}

std::string ActionDailySchedule::displayDescription() const {
  if (!isValid()) return "";
  return (everyDay() ? std::string("Daily") : daysDescription()) + " at " + timeDescription();
}

ActionScheduleRef ActionDailySchedule::copy() const { return std::make_shared<ActionDailySchedule>(*this); }

bool ActionDailySchedule::equalFields(const ActionSchedule& other) const {
  return ActionCalendarSchedule::equalFields(other) &&
         weekdays_ == static_cast<const ActionDailySchedule&>(other).weekdays_;
}

void ActionDailySchedule::encodeWithCoder(KeyedArchiver& coder) const {
  ActionCalendarSchedule::encodeWithCoder(coder);
  coder.encodeInt64(weekdays_, kDaysKey);
}

void ActionDailySchedule::decodeFields(KeyedUnarchiver& coder) {
  ActionCalendarSchedule::decodeFields(coder);
  weekdays_ = 0;
  // A stored mask is trimmed like an edited one: with seven weekdays, 0xFF becomes 0x7F.
  setWeekdays(uint64_t(actioncoding::decodeInteger(coder, kDaysKey)));
}

}  // namespace kavrell
