// ActionCalendarSchedule: the base of the schedules that fire at a time of day on chosen
// days (daily, weekly, monthly). By itself it describes itself as "Abstract", is never
// valid and never fires. All its calendar work uses the current calendar and time zone
// (foundation/CalendarDate); the weekday and month names follow the calendar settings.
#pragma once

#include <string>
#include <vector>

#include "actions/ActionSchedule.h"
#include "foundation/CalendarDate.h"

namespace kavrell {

class ActionCalendarSchedule : public ActionSchedule {
 public:
  static constexpr const char* kClassName = "ActionCalendarSchedule";
  static constexpr const char* kHourKey = "hour";
  static constexpr const char* kMinuteKey = "minute";
  // Older documents: minutes since 2001-01-01 00:00:00 UTC, read only.
  static constexpr const char* kMinutesKey = "minutes";
  // Days examined by one calendar search of a schedule: twelve years, since a 29th of
  // February can lie eight years ahead.
  static constexpr uint64_t kMaxSearchSteps = 12 * 366;

  // Fires at 03:00 and wakes the machine before the run.
  ActionCalendarSchedule();

  int64_t hour() const { return hour_; }
  void setHour(int64_t hour) { hour_ = hour; }
  int64_t minute() const { return minute_; }
  void setMinute(int64_t minute) { minute_ = minute; }
  // Today at hour:minute:00; setTime takes a date's hour and minute.
  PlistDate time() const;
  void setTime(PlistDate date);

  static CalendarRange weekdayRange();
  static CalendarRange monthRange();
  // The locale's stand-alone names, or the English ones when it gives fewer than the range.
  static std::vector<std::string> weekdayNames();
  static std::vector<std::string> monthNames();
  // "" for a number outside the range.
  static std::string nameOfWeekday(int64_t weekday);
  static std::string nameOfMonth(int64_t month);
  // "A", "A and B", "A, B and C"; "" for none.
  static std::string readableListFromComponents(const std::vector<std::string>& components);

  ActionScheduleRef copy() const override;
  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeFields(KeyedUnarchiver& coder) override;

 protected:
  bool equalFields(const ActionSchedule& other) const override;
  // Whether hour and minute name a time of day; other values never fire.
  bool hasTimeOfDay() const;
  // The time in the short time style, for descriptions.
  std::string timeDescription() const;
  CalendarMatch matchAtTime() const;

 private:
  int64_t hour_ = 3;
  int64_t minute_ = 0;
};

}  // namespace kavrell
