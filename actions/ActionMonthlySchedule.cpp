/*
 * Finds the run times of a schedule tied to one day in chosen months, and handles its wording,
 * comparison and coding. The search and the wording both begin with isValid() and both see the
 * months only within the calendar's range. The time of day and its coding belong to the base
 * class, whose fields are handled first in each step.
 */
#include "actions/ActionMonthlySchedule.h"

#include "actions/ActionWeeklySchedule.h"
#include "actions/ActionTypedDecoding.h"
#include "foundation/HumanReadableString.h"

namespace kavrell {

ActionMonthlySchedule::ActionMonthlySchedule() {
  CalendarRange months = monthRange();
  whichMonths_.addRange({uint64_t(months.first), uint64_t(months.count)});
}

void ActionMonthlySchedule::setMonth(uint64_t month, bool enabled) {
  // Works on a copy with the month taken out, so enabling and disabling start from the same state.
  IndexSet months = withoutIndex(whichMonths_, month);
  if (enabled) months.addIndex(month);
  if (months.empty()) restoreDefaultOrdinal();
  whichMonths_ = months;
}

std::vector<int64_t> ActionMonthlySchedule::chosenMonths() const {
  CalendarRange range = monthRange();
  std::vector<int64_t> months;
  for (int64_t month = range.first; month < range.first + range.count; ++month) {
    if (inMonth(uint64_t(month))) months.push_back(month);
  }
  return months;
}

// The day is unsigned, so a negative number from an archive turns into a huge one and fails the
// limit of 31.
bool ActionMonthlySchedule::isValid() const { return hasTimeOfDay() && day_ <= 31 && !chosenMonths().empty(); }

std::optional<PlistDate> ActionMonthlySchedule::nextExecutionAfter(PlistDate date, PlistDate) const {
  if (!isValid()) return std::nullopt;
  CalendarMatch match = matchAtTime();
  // The last day is found as the day before the first of the next month.
  match.dayOfMonth = day_ == kLastDay ? 1 : int64_t(day_);
  CalendarSearch search(kMaxSearchSteps);
  // Steps back one match and starts from that day's beginning. For the last day at 03:00, asked on
  // 31 January at 01:00, this gives 1 January; the loop then passes 31 December and returns 31
  // January at 03:00.
  std::optional<PlistDate> start = search.previousDateBefore(date, match);
  std::optional<PlistDate> candidate = start ? startOfDay(*start) : date;
  // Ends when the budget is spent: a day that none of the months has (the 30th of
  // February) is never found.
  while ((candidate = search.nextDateAfter(*candidate, match))) {
    PlistDate run = day_ == kLastDay ? dateOffsetBy(*candidate, 1, true, kScaleDay) : *candidate;
    // The month is taken from the run, not the candidate: for the last day of January the
    // candidate lies in February.
    if (run > date && inMonth(uint64_t(calendarFieldsOfDate(run).month))) return run;
  }
  return std::nullopt;
}

std::string ActionMonthlySchedule::monthsDescription() const {
  std::vector<int64_t> months = chosenMonths();
  if (int64_t(months.size()) == monthRange().count) return "every month";
  std::vector<std::string> runs;
  for (size_t first = 0; first < months.size();) {
    size_t last = first;
    while (last + 1 < months.size() && months[last + 1] == months[last] + 1) ++last;
    // Only three or more months in a row become a range: January, February, March and May give
    // "January–March" and "May", while two neighbours are named singly.
    if (last - first >= 2) {
      runs.push_back(nameOfMonth(months[first]) + "\u2013" + nameOfMonth(months[last]));
    } else {
      for (size_t i = first; i <= last; ++i) runs.push_back(nameOfMonth(months[i]));
    }
    first = last + 1;
  }
  return readableListFromComponents(runs);
}

std::string ActionMonthlySchedule::displayDescription() const {
  if (!isValid()) return "";
  std::string day = day_ == kLastDay ? std::string("Last") : stringWithOrdinalInteger(long(day_));
  return day + " day of " + monthsDescription() + " at " + timeDescription();
}

ActionScheduleRef ActionMonthlySchedule::copy() const { return std::make_shared<ActionMonthlySchedule>(*this); }

bool ActionMonthlySchedule::equalFields(const ActionSchedule& other) const {
  // The cast is unchecked, so the caller must already know that both schedules have the same
  // class.
  const auto& monthly = static_cast<const ActionMonthlySchedule&>(other);
  return ActionCalendarSchedule::equalFields(other) && day_ == monthly.day_ && whichMonths_ == monthly.whichMonths_;
}

void ActionMonthlySchedule::encodeWithCoder(KeyedArchiver& coder) const {
  ActionCalendarSchedule::encodeWithCoder(coder);
  coder.encodeInt64(int64_t(day_), kDayKey);
  coder.encodeObject(PlistValue(std::make_shared<IndexSet>(whichMonths_)), kWhichMonthsKey);
}

void ActionMonthlySchedule::decodeFields(KeyedUnarchiver& coder) {
  ActionCalendarSchedule::decodeFields(coder);
  day_ = uint64_t(actioncoding::decodeInteger(coder, kDayKey));
  whichMonths_ = actioncoding::decodeIndexSet(coder, kWhichMonthsKey);
}

}  // namespace kavrell
