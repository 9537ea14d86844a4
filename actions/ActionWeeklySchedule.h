// ActionWeeklySchedule: fires at the time on one weekday in chosen weeks of the month:
// the first to fifth such weekday (indexes 1-5) and the last one (kLastWeek).
#pragma once

#include "actions/ActionCalendarSchedule.h"
#include "catalog/layer/IndexSet.h"

namespace kavrell {

// The set without one index (weeks and months are switched off with it).
IndexSet withoutIndex(const IndexSet& set, uint64_t index);

class ActionWeeklySchedule : public ActionCalendarSchedule {
 public:
  static constexpr const char* kClassName = "ActionWeeklySchedule";
  static constexpr const char* kWeekdayKey = "weekday";
  static constexpr const char* kWhichWeeksKey = "whichWeeks";
  static constexpr uint64_t kLastWeek = 9223372036854775806ull;

  // Sundays of weeks 1-5 at 03:00.
  ActionWeeklySchedule();

  uint64_t weekday() const { return weekday_; }
  void setWeekday(uint64_t weekday) { weekday_ = weekday; }
  const IndexSet& whichWeeks() const { return whichWeeks_; }
  void setWhichWeeks(IndexSet weeks) { whichWeeks_ = std::move(weeks); }
  bool inWeek(uint64_t ordinal) const { return whichWeeks_.containsIndex(ordinal); }
  // Emptying the set first asks the editor's hook for a default.
  void setWeek(uint64_t ordinal, bool enabled);
  void setDefaultWeeks();
  void clearSchedule() { whichWeeks_ = IndexSet(); }

  // A weekday of the calendar and a week that can be found (1-5 or the last).
  bool isValid() const override;
  std::string displayDescription() const override;
  using ActionSchedule::nextExecutionAfter;
  std::optional<PlistDate> nextExecutionAfter(PlistDate date, PlistDate now) const override;

  ActionScheduleRef copy() const override;
  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeFields(KeyedUnarchiver& coder) override;

 protected:
  bool equalFields(const ActionSchedule& other) const override;

 private:
  std::vector<uint64_t> searchableWeeks() const;
  std::optional<PlistDate> lastWeekdayAfter(PlistDate date, CalendarSearch& search) const;
  std::string weeksDescription() const;

  uint64_t weekday_ = 1;
  IndexSet whichWeeks_;
};

}  // namespace kavrell
