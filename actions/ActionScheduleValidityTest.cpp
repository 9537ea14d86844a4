/*
 * Checks the schedule classes at their edges: settings that can never fire, searches that find
 * nothing or must look far ahead, the English descriptions, and setters that drop choices which do
 * not exist. Most cases start from a default schedule and change only what matters through the
 * made helper. The cost of a search is checked by reading a running step counter before and after
 * a call. Tables of cases cover validity and descriptions, while the setter tests follow one
 * object through several changes.
 */
#include <gtest/gtest.h>

#include "actions/ActionDailySchedule.h"
#include "actions/ActionIntervalSchedule.h"
#include "actions/ActionMonthlySchedule.h"
#include "actions/ActionScheduleRuns.h"
#include "actions/ActionWeeklySchedule.h"
#include "actions/testing/ScheduleTestCalendar.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// Builds a default T, lets the change adjust it, and returns it shared. T has to be named at each
// call, because a lambda gives the compiler nothing to deduce it from through the std::function
// parameter.
template <typename T>
std::shared_ptr<T> made(const std::function<void(T&)>& change) {
  auto schedule = std::make_shared<T>();
  change(*schedule);
  return schedule;
}

// Schedules that cannot fire answer no next execution and describe themselves with "",
// without searching the calendar at all.
TEST(ActionScheduleValidityTest, InvalidSchedulesAnswerNothingWithoutSearching) {
  ScopedCalendarSettings settings("Europe/Berlin");
  const struct {
    const char* what;
    ActionScheduleRef schedule;
  } cases[] = {
      {"interval of frequency 0", made<ActionIntervalSchedule>([](auto& s) { s.setIntervalFrequency(0); })},
      {"interval of scale 4", made<ActionIntervalSchedule>([](auto& s) { s.setIntervalScale(4); })},
      {"interval of scale -1", made<ActionIntervalSchedule>([](auto& s) { s.setIntervalScale(-1); })},
      {"monthly without months", made<ActionMonthlySchedule>([](auto& s) { s.clearSchedule(); })},
      {"monthly with month 13 only", made<ActionMonthlySchedule>([](auto& s) { s.setWhichMonths({0, 13, 99}); })},
      {"monthly on day 32", made<ActionMonthlySchedule>([](auto& s) { s.setDay(32); })},
      {"weekly on weekday 0", made<ActionWeeklySchedule>([](auto& s) { s.setWeekday(0); })},
      {"weekly on weekday 8", made<ActionWeeklySchedule>([](auto& s) { s.setWeekday(8); })},
      {"weekly without weeks", made<ActionWeeklySchedule>([](auto& s) { s.clearSchedule(); })},
      {"weekly in week 7 only", made<ActionWeeklySchedule>([](auto& s) { s.setWhichWeeks({7}); })},
      {"daily without days", made<ActionDailySchedule>([](auto& s) { s.clearSchedule(); })},
      {"daily at 24:00", made<ActionDailySchedule>([](auto& s) { s.setHour(24); })},
      {"monthly at minute 60", made<ActionMonthlySchedule>([](auto& s) { s.setMinute(60); })},
  };
  PlistDate now = localDate(2026, 5, 5, 12, 0);
  for (const auto& c : cases) {
    // The counter is a running total for this thread, so only the difference between two readings
    // says what a case has cost.
    uint64_t before = CalendarSearch::stepsOnThisThread();
    EXPECT_FALSE(c.schedule->isValid()) << c.what;
    EXPECT_EQ(c.schedule->nextExecutionAfter(now, now), std::nullopt) << c.what;
    EXPECT_EQ(c.schedule->displayDescription(), "") << c.what;
    // An unchanged counter shows that the validity check, the next execution and the description
    // all answered without a search. The call to comingExecutions comes after this reading and is
    // not covered by it.
    EXPECT_EQ(CalendarSearch::stepsOnThisThread(), before) << c.what;
    EXPECT_TRUE(ActionScheduleRuns::comingExecutions(*c.schedule, 100, now, {}, {}, now, {}).empty()) << c.what;
  }
  // The calendar base class is the exception to the empty description: it names itself, yet still
  // has no next execution.
  ActionCalendarSchedule abstract;
  EXPECT_EQ(abstract.displayDescription(), "Abstract");
  EXPECT_EQ(abstract.nextExecutionAfter(now, now), std::nullopt);
}

// A valid schedule that no date meets (the 30th of February) ends its search within the
// step budget; the searches that do find dates take a handful of steps per run.
TEST(ActionScheduleValidityTest, CalendarSearchesAreBoundedInSteps) {
  ScopedCalendarSettings settings("America/New_York");
  PlistDate now = localDate(2026, 5, 5, 12, 0);
  auto never = made<ActionMonthlySchedule>([](auto& s) {
    s.setDay(30);
    s.setWhichMonths({2});
  });
  uint64_t before = CalendarSearch::stepsOnThisThread();
  EXPECT_EQ(never->nextExecutionAfter(now, now), std::nullopt);
  uint64_t spent = CalendarSearch::stepsOnThisThread() - before;
  // A count above zero proves that the schedule was accepted and really searched, so the empty
  // answer does not come from an early validity check. The upper bound then shows that the search
  // gave up in time.
  EXPECT_GT(spent, 0u);
  EXPECT_LE(spent, ActionCalendarSchedule::kMaxSearchSteps);

  auto fifthMonday = made<ActionWeeklySchedule>([](auto& s) {
    s.setWeekday(2);
    s.setWhichWeeks({5});
  });
  before = CalendarSearch::stepsOnThisThread();
  EXPECT_TRUE(fifthMonday->nextExecutionAfter(now, now));
  // May 2026 has only four Mondays (4, 11, 18 and 25), so from 5 May the first fifth Monday is 29
  // June, 55 days on. The bound leaves room above that.
  EXPECT_LE(CalendarSearch::stepsOnThisThread() - before, 190u);  // at most about six months of days

  // The counterpart to the 30th of February: this date exists, but the search has to cross more
  // than seven years to reach it. A step budget cut too small would pass the first check of this
  // test and fail here.
  auto leapDay = made<ActionMonthlySchedule>([](auto& s) {
    s.setDay(29);
    s.setWhichMonths({2});
  });
  // From 2097 the next 29th of February is in 2104: 2100 is no leap year.
  EXPECT_EQ(localText(leapDay->nextExecutionAfter(localDate(2097, 1, 1, 12, 0), now)), "2104-02-29 03:00");
}

TEST(ActionScheduleValidityTest, DescriptionsInEnglish) {
  ScopedCalendarSettings settings("Europe/Berlin");
  // The time text comes from the readable-time formatter, so the table below does not depend on
  // its exact spacing. 03:00 is the time a schedule has when none is set.
  std::string at3 = " at " + stringWithReadableShortTime(todayWithHour(3, 0));
  // Weekdays of a daily schedule are a bit mask with Sunday in bit 0 and Saturday in bit 6:
  // 0b0101010 has bits 1, 3 and 5, Monday, Wednesday and Friday. The weekday of a weekly schedule
  // counts from 1 for Sunday, so 2 is Monday there.
  const struct {
    ActionScheduleRef schedule;
    std::string expected;
  } cases[] = {
      {std::make_shared<ActionDailySchedule>(), "Daily" + at3},
      {made<ActionDailySchedule>([](auto& s) { s.setWeekdays(0b0111110); }), "Monday through Friday" + at3},
      {made<ActionDailySchedule>([](auto& s) { s.setWeekdays(0b0101010); }), "Monday, Wednesday and Friday" + at3},
      {made<ActionDailySchedule>([](auto& s) { s.setWeekdays(0b1000000); }), "Saturday" + at3},
      {made<ActionDailySchedule>([](auto& s) { s.setWeekdays(0b1000001); }), "Sunday and Saturday" + at3},
      {std::make_shared<ActionWeeklySchedule>(), "Every Sunday" + at3},
      {made<ActionWeeklySchedule>([](auto& s) {
         s.setWeekday(2);
         s.setWhichWeeks({1, 3});
       }),
       "1st and 3rd Monday" + at3},
      {made<ActionWeeklySchedule>([](auto& s) {
         s.setWeekday(6);
         s.setWhichWeeks({2, ActionWeeklySchedule::kLastWeek});
       }),
       "2nd and Last Friday" + at3},
      {made<ActionWeeklySchedule>([](auto& s) { s.setWhichWeeks({1, 2, 3, 4, ActionWeeklySchedule::kLastWeek}); }),
       "1st, 2nd, 3rd, 4th and Last Sunday" + at3},
      {std::make_shared<ActionMonthlySchedule>(), "1st day of every month" + at3},
      {made<ActionMonthlySchedule>([](auto& s) {
         // Day 0 stands for the last day of the month. In the months, three in a row are joined to
         // a range (1, 2, 3), while two in a row are listed singly, as April and May are in the
         // next case.
         s.setDay(0);
         s.setWhichMonths({1, 2, 3, 6});
       }),
       "Last day of January\u2013March and June" + at3},
      {made<ActionMonthlySchedule>([](auto& s) {
         s.setDay(22);
         s.setWhichMonths({4, 5, 11});
       }),
       "22nd day of April, May and November" + at3},
      {std::make_shared<ActionIntervalSchedule>(), "Every day"},
      {made<ActionIntervalSchedule>([](auto& s) {
         s.setIntervalScale(1);
         s.setIntervalFrequency(2);
       }),
       "Every 2 hours"},
      {made<ActionIntervalSchedule>([](auto& s) {
         s.setIntervalScale(0);
         s.setIntervalFrequency(15);
       }),
       "Every 15 minutes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.schedule->displayDescription(), c.expected);
  // Since the expected texts use the formatter themselves, these two lines check separately that
  // it really gives three in the morning.
  EXPECT_NE(at3.find("3:00"), std::string::npos);
  EXPECT_NE(at3.find("AM"), std::string::npos);
}

TEST(ActionScheduleValidityTest, IntervalPowerRequestsNeedHalfAnHour) {
  ActionIntervalSchedule schedule;
  // Both requests are made while the interval is still the default of one day; only afterwards
  // does it shrink to 15 minutes.
  schedule.setPreActionPowerRequest(1);
  schedule.setPostActionPowerRequest(4);
  schedule.setIntervalScale(ActionIntervalSchedule::kMinutes);
  schedule.setIntervalFrequency(15);
  EXPECT_FALSE(schedule.allowPowerRequests());
  EXPECT_EQ(schedule.preActionPowerRequest(), 0);
  EXPECT_EQ(schedule.postActionPowerRequest(), 0);
  schedule.setIntervalScale(ActionIntervalSchedule::kHours);
  schedule.setIntervalFrequency(2);
  EXPECT_TRUE(schedule.allowPowerRequests());
  // The request does not come back when the interval grows to two hours: the short interval has
  // dropped it for good, not just hidden it.
  EXPECT_EQ(schedule.preActionPowerRequest(), 0);
}

TEST(ActionScheduleValidityTest, SettersKeepOnlyExistingChoices) {
  ActionDailySchedule daily;
  // Only the seven weekday bits survive: 0xFFFF becomes 0b1111111, which is 127.
  daily.setWeekdays(0xFFFF);
  EXPECT_EQ(daily.weekdays(), 127);
  int defaults = 0;
  ActionSchedule::setOrdinalHooks({{}, {}, [&](ActionSchedule&) { ++defaults; }});
  daily.setWeekdays(0b1);
  // The day index counts from 0 here, so this clears the only bit set above and leaves the mask
  // empty.
  daily.disableWeekday(0);
  ActionWeeklySchedule weekly;
  weekly.setWhichWeeks({2});
  weekly.setWeek(2, false);
  ActionMonthlySchedule monthly;
  monthly.setWhichMonths({7});
  monthly.setMonth(7, false);
  // The hook refers to a local variable and was set through a static function, so it must be taken
  // off before this test returns.
  ActionSchedule::setOrdinalHooks({});
  EXPECT_EQ(defaults, 3);  // each emptying asked the editor's hook once
  // The hook only counts and puts no default back, so the emptied choices stay empty.
  EXPECT_EQ(daily.weekdays(), 0);
  EXPECT_TRUE(weekly.whichWeeks().empty());
  EXPECT_TRUE(monthly.whichMonths().empty());
  monthly.setMonth(12, true);
  monthly.setMonth(3, true);
  monthly.setMonth(12, false);
  EXPECT_EQ(monthly.whichMonths(), IndexSet({3}));
  EXPECT_THROW(daily.valueForUndefinedKey("day0Enabled"), KLException);
}

}  // namespace
}  // namespace kavrell
