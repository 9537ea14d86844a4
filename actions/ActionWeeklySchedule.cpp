/*
 * Finds the runs of a schedule that fires on one weekday, at a set time, in chosen weeks of the
 * month. The weeks are kept as an index set of ordinals 1 to 5 plus a separate value for the last
 * week. isValid guards both the search and the description; the search then tries each chosen week
 * and keeps the earliest date.
 */
#include "actions/ActionWeeklySchedule.h"

#include "actions/ActionTypedDecoding.h"
#include "foundation/HumanReadableString.h"

namespace kavrell {

namespace {

// Stops at limit entries, so an enormous range read from a document is not expanded: a range
// starting at 1 with limit 6 yields at most 1 to 6.
std::vector<uint64_t> indexesOf(const IndexSet& set, uint64_t limit) {
  std::vector<uint64_t> indexes;
  for (const IndexRange& range : set.ranges()) {
    for (uint64_t i = range.location; i < range.end() && indexes.size() < limit; ++i) indexes.push_back(i);
  }
  return indexes;
}

}  // namespace

IndexSet withoutIndex(const IndexSet& set, uint64_t index) {
  IndexSet kept;
  for (const IndexRange& range : set.ranges()) {
    if (index < range.location || index >= range.end()) {
      kept.addRange(range);
      continue;
    }
    // Splits the range around index. Ranges are location and length, so {1, 5} without 3 becomes
    // {1, 2} and {4, 2}. At an edge one part has length zero.
    kept.addRange({range.location, index - range.location});
    kept.addRange({index + 1, range.end() - index - 1});
  }
  return kept;
}

ActionWeeklySchedule::ActionWeeklySchedule() { setDefaultWeeks(); }

void ActionWeeklySchedule::setWeek(uint64_t ordinal, bool enabled) {
  IndexSet weeks = withoutIndex(whichWeeks_, ordinal);
  if (enabled) weeks.addIndex(ordinal);
  if (weeks.empty()) restoreDefaultOrdinal();
  whichWeeks_ = weeks;
}

void ActionWeeklySchedule::setDefaultWeeks() {
  whichWeeks_ = IndexSet();
  // Location 1 and length 5, that is weeks 1 to 5, which weeksDescription calls "Every".
  whichWeeks_.addRange({1, 5});
}

// Asks for the known ordinals instead of walking the set, so a stray 0 or 9 from a document is
// ignored.
std::vector<uint64_t> ActionWeeklySchedule::searchableWeeks() const {
  std::vector<uint64_t> weeks;
  for (uint64_t ordinal = 1; ordinal <= 5; ++ordinal) {
    if (inWeek(ordinal)) weeks.push_back(ordinal);
  }
  if (inWeek(kLastWeek)) weeks.push_back(kLastWeek);
  return weeks;
}

bool ActionWeeklySchedule::isValid() const {
  // weekday_ is unsigned, so a stored -1 arrives as a huge number; the first comparison rejects it
  // before the cast.
  return hasTimeOfDay() && weekday_ <= uint64_t(INT64_MAX) && weekdayRange().contains(int64_t(weekday_)) &&
         !searchableWeeks().empty();
}

// Steps from the next matching weekday to the following ones until the month changes. For Fridays
// from 10 January 2024 it passes the 12th, 19th and 26th, meets 2 February and returns the 26th.
std::optional<PlistDate> ActionWeeklySchedule::lastWeekdayAfter(PlistDate date, CalendarSearch& search) const {
  CalendarMatch match = matchAtTime();
  match.weekday = int64_t(weekday_);
  std::optional<PlistDate> last = search.nextDateAfter(date, match);
  if (!last) return std::nullopt;
  int64_t month = calendarFieldsOfDate(*last).month;
  // A month has at most five of one weekday, so six steps are enough to leave it.
  for (int week = 0; week < 6; ++week) {
    std::optional<PlistDate> next = search.nextDateAfter(*last, match);
    if (!next || calendarFieldsOfDate(*next).month != month) return last;
    last = next;
  }
  return last;
}

std::optional<PlistDate> ActionWeeklySchedule::nextExecutionAfter(PlistDate date, PlistDate) const {
  if (!isValid()) return std::nullopt;
  CalendarSearch search(kMaxSearchSteps);
  std::optional<PlistDate> earliest;
  for (uint64_t week : searchableWeeks()) {
    if (week == kLastWeek) {
      earliest = EarlierOfDates(earliest, lastWeekdayAfter(date, search));
      continue;
    }
    CalendarMatch match = matchAtTime();
    match.weekday = int64_t(weekday_);
    match.weekdayOrdinal = int64_t(week);
    // With weeks 1 and 3 on Fridays, from 10 January 2024, the first gives 2 February and the
    // third 19 January, so 19 January wins.
    earliest = EarlierOfDates(earliest, search.nextDateAfter(date, match));
  }
  return earliest;
}

std::string ActionWeeklySchedule::weeksDescription() const {
  // Six entries are enough to decide: more than five, or exactly five ending in 5, mean every
  // week. Weeks 1 to 4 plus the last one are listed by name.
  std::vector<uint64_t> weeks = indexesOf(whichWeeks_, 6);
  if (weeks.size() > 5 || (weeks.size() == 5 && weeks.back() == 5)) return "Every";
  std::vector<std::string> names;
  for (uint64_t week : weeks) {
    names.push_back(week == kLastWeek ? std::string("Last")
                                      : stringWithOrdinalInteger(long(std::min<uint64_t>(week, INT64_MAX))));
  }
  return readableListFromComponents(names);
}

std::string ActionWeeklySchedule::displayDescription() const {
  if (!isValid()) return "";
  return weeksDescription() + " " + nameOfWeekday(int64_t(weekday_)) + " at " + timeDescription();
}

ActionScheduleRef ActionWeeklySchedule::copy() const { return std::make_shared<ActionWeeklySchedule>(*this); }

bool ActionWeeklySchedule::equalFields(const ActionSchedule& other) const {
  // The cast is unchecked, so other must already be known to be a weekly schedule.
  const auto& weekly = static_cast<const ActionWeeklySchedule&>(other);
  return ActionCalendarSchedule::equalFields(other) && weekday_ == weekly.weekday_ &&
         whichWeeks_ == weekly.whichWeeks_;
}

void ActionWeeklySchedule::encodeWithCoder(KeyedArchiver& coder) const {
  ActionCalendarSchedule::encodeWithCoder(coder);
  coder.encodeInt64(int64_t(weekday_), kWeekdayKey);
  coder.encodeObject(PlistValue(std::make_shared<IndexSet>(whichWeeks_)), kWhichWeeksKey);
}

// Replaces the constructor's default weeks: a document without them yields an empty set, which
// isValid rejects. Ranges are not checked here.
void ActionWeeklySchedule::decodeFields(KeyedUnarchiver& coder) {
  ActionCalendarSchedule::decodeFields(coder);
  weekday_ = uint64_t(actioncoding::decodeInteger(coder, kWeekdayKey));
  whichWeeks_ = actioncoding::decodeIndexSet(coder, kWhichWeeksKey);
}

}  // namespace kavrell
