// ActionDailySchedule: fires at the time on the chosen weekdays. Bit i of the mask is the
// weekday numbered the calendar's first weekday number plus i (Gregorian: bit 0 Sunday).
#pragma once

#include "actions/ActionCalendarSchedule.h"

namespace kavrell {

class ActionDailySchedule : public ActionCalendarSchedule {
 public:
  static constexpr const char* kClassName = "ActionDailySchedule";
  static constexpr const char* kDaysKey = "days";

  // Every day at 03:00.
  ActionDailySchedule();

  uint16_t weekdays() const { return weekdays_; }
  // Keeps only the bits of existing weekdays; an empty result first asks the editor's
  // hook for a default.
  void setWeekdays(uint64_t mask);
  static uint16_t allDaysMask();
  bool everyDay() const { return weekdays_ == allDaysMask(); }
  bool onWeekday(unsigned bit) const { return bit < 16 && (weekdays_ >> bit) & 1; }
  void enableWeekday(unsigned bit);
  void disableWeekday(unsigned bit);
  void enableAllDays() { setWeekdays(allDaysMask()); }
  void clearSchedule() { weekdays_ = 0; }

  bool isValid() const override;
  std::string displayDescription() const override;
  using ActionSchedule::nextExecutionAfter;
  // The first chosen day from today's occurrence on whose time lies after date.
  std::optional<PlistDate> nextExecutionAfter(PlistDate date, PlistDate now) const override;

  ActionScheduleRef copy() const override;
  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeFields(KeyedUnarchiver& coder) override;

 protected:
  bool equalFields(const ActionSchedule& other) const override;

 private:
  bool onWeekdayNumber(int64_t weekday) const;
  // Names of the chosen days: "first through last" for one unbroken run of two or more.
  std::string daysDescription() const;

  uint16_t weekdays_ = 0;
};

}  // namespace kavrell
