// ActionMonthlySchedule: fires at the time on one day (1-31, or 0 for the last day) of
// the chosen months (1-12 in the Gregorian calendar). Months without that day are passed over.
#pragma once

#include "actions/ActionCalendarSchedule.h"
#include "catalog/layer/IndexSet.h"

namespace kavrell {

class ActionMonthlySchedule : public ActionCalendarSchedule {
 public:
  static constexpr const char* kClassName = "ActionMonthlySchedule";
  static constexpr const char* kDayKey = "day";
  static constexpr const char* kWhichMonthsKey = "whichMonths";
  static constexpr uint64_t kLastDay = 0;

  // The 1st of every month at 03:00.
  ActionMonthlySchedule();

  uint64_t day() const { return day_; }
  void setDay(uint64_t day) { day_ = day; }
  const IndexSet& whichMonths() const { return whichMonths_; }
  void setWhichMonths(IndexSet months) { whichMonths_ = std::move(months); }
  bool inMonth(uint64_t month) const { return whichMonths_.containsIndex(month); }
  // Emptying the set first asks the editor's hook for a default.
  void setMonth(uint64_t month, bool enabled);
  void clearSchedule() { whichMonths_ = IndexSet(); }

  // A day of 0-31 and some month of the calendar.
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
  std::vector<int64_t> chosenMonths() const;
  std::string monthsDescription() const;

  uint64_t day_ = 1;
  IndexSet whichMonths_;
};

}  // namespace kavrell
