/*
 * Checks the next run times of the calendar and interval kinds against fixed expected dates, in
 * three time zones with different daylight-saving rules. Small helpers build the schedules, and
 * the current time is passed in beside the reference date so that these results do not depend on
 * the clock. Further tests feed each result back in as the next reference date over a year, and
 * ask for times that the spring change skips. The zone has to be set before a local date is built.
 */
#include <set>

#include <gtest/gtest.h>

#include "actions/ActionDailySchedule.h"
#include "actions/ActionIntervalSchedule.h"
#include "actions/ActionMonthlySchedule.h"
#include "actions/ActionWeeklySchedule.h"
#include "actions/testing/ScheduleTestCalendar.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// Bit 0 is Sunday and bit 6 Saturday, so bits 1 to 5 are the working days.
constexpr uint16_t kMondayToFriday = 0b0111110;

std::shared_ptr<ActionDailySchedule> daily(uint16_t mask, int hour, int minute = 0) {
  auto schedule = std::make_shared<ActionDailySchedule>();
  schedule->setWeekdays(mask);
  schedule->setHour(hour);
  schedule->setMinute(minute);
  return schedule;
}

// Weekdays count from 1 for Sunday, so 2 is Monday and 6 is Friday.
std::shared_ptr<ActionWeeklySchedule> weekly(uint64_t weekday, IndexSet weeks, int hour) {
  auto schedule = std::make_shared<ActionWeeklySchedule>();
  schedule->setWeekday(weekday);
  schedule->setWhichWeeks(std::move(weeks));
  schedule->setHour(hour);
  return schedule;
}

// Day 0 means the last day of the month. An empty set leaves the new schedule's own months in
// place, since a schedule with no months is not valid.
std::shared_ptr<ActionMonthlySchedule> monthly(uint64_t day, int hour, IndexSet months = {}) {
  auto schedule = std::make_shared<ActionMonthlySchedule>();
  schedule->setDay(day);
  schedule->setHour(hour);
  if (!months.empty()) schedule->setWhichMonths(std::move(months));
  return schedule;
}

// Scale 1 is hours: 6 of them from an anchor of 01:00 give 01:00, 07:00, 13:00 and 19:00. A
// reference date of exactly 19:00 gives 01:00 the next day, because the run has to be strictly
// later, and 00:59 gives the anchor itself.
std::shared_ptr<ActionIntervalSchedule> interval(int32_t scale, uint64_t frequency, PlistDate anchor) {
  auto schedule = std::make_shared<ActionIntervalSchedule>();
  schedule->setIntervalScale(scale);
  schedule->setIntervalFrequency(frequency);
  schedule->setAnchorDate(anchor);
  return schedule;
}

class ScheduleCalendarTest : public ::testing::TestWithParam<const char*> {
 protected:
  // A member is constructed before the test body runs, so the dates built there already fall in
  // the parameter's zone.
  ScopedCalendarSettings settings_{GetParam()};
};

TEST_P(ScheduleCalendarTest, NextExecutionEdgeCases) {
  PlistDate fridayLate = localDate(2026, 3, 6, 23, 0);
  IndexSet everyMonth;
  everyMonth.addRange({1, 12});
  const struct {
    const char* what;
    ActionScheduleRef schedule;
    PlistDate after;
    // The daily kind starts from the day of this time. With Tuesday 3 March as the reference date
    // and Friday 6 March 23:00 here, the answer is Friday 22:00, not Tuesday 22:00.
    PlistDate now;
    const char* expected;
  } cases[] = {
      {"weekdays after now", daily(kMondayToFriday, 22), fridayLate, fridayLate, "2026-03-09 22:00"},
      {"weekdays after a past Tuesday", daily(kMondayToFriday, 22), localDate(2026, 3, 3, 12, 0), fridayLate,
       "2026-03-06 22:00"},
      {"fifth Monday", weekly(2, {5}, 3), localDate(2026, 3, 30, 10, 0), fridayLate, "2026-06-29 03:00"},
      {"last Friday", weekly(6, {ActionWeeklySchedule::kLastWeek}, 3), localDate(2026, 3, 27, 23, 0), fridayLate,
       "2026-04-24 03:00"},
      {"31st skips April", monthly(31, 3), localDate(2026, 3, 31, 10, 0), fridayLate, "2026-05-31 03:00"},
      {"29th skips a common February", monthly(29, 3), localDate(2026, 1, 29, 10, 0), fridayLate,
       "2026-03-29 03:00"},
      {"29th of a leap February", monthly(29, 3), localDate(2028, 1, 29, 10, 0), fridayLate, "2028-02-29 03:00"},
      {"last day of April", monthly(0, 3), localDate(2026, 3, 31, 10, 0), fridayLate, "2026-04-30 03:00"},
      {"last day of February", monthly(0, 3, everyMonth), localDate(2026, 1, 31, 10, 0), fridayLate,
       "2026-02-28 03:00"},
      {"last day of a leap February", monthly(0, 3), localDate(2028, 1, 31, 10, 0), fridayLate, "2028-02-29 03:00"},
      {"last day of March", monthly(0, 3), localDate(2026, 2, 28, 10, 0), fridayLate, "2026-03-31 03:00"},
      {"6 hours at the anchor", interval(1, 6, localDate(2026, 1, 15, 1, 0)), localDate(2026, 1, 15, 1, 0),
       fridayLate, "2026-01-15 07:00"},
      {"6 hours in the evening", interval(1, 6, localDate(2026, 1, 15, 1, 0)), localDate(2026, 1, 15, 19, 0),
       fridayLate, "2026-01-16 01:00"},
      {"6 hours before the anchor", interval(1, 6, localDate(2026, 1, 15, 1, 0)), localDate(2026, 1, 15, 0, 59),
       fridayLate, "2026-01-15 01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localText(c.schedule->nextExecutionAfter(c.after, c.now)), c.expected) << c.what;
  }
}

// Calendar kinds keep their wall-clock time through both daylight-saving changes of the
// year; an interval of a day keeps 86400 s between runs, so its wall-clock time moves.
TEST_P(ScheduleCalendarTest, CalendarKindsKeepWallClockTimeIntervalsKeepElapsedTime) {
  // Noon is past the 03:00 run of 1 January, so the first daily run is on 2 January and the first
  // monthly one on 1 February.
  PlistDate start = localDate(2026, 1, 1, 12, 0);
  const struct {
    ActionScheduleRef schedule;
    // Enough runs to cover about a year, and with it both clock changes.
    int runs;
  } calendarKinds[] = {
      {daily(ActionDailySchedule::allDaysMask(), 3), 365},
      {weekly(1, {1, 2, 3, 4, 5}, 3), 52},
      {monthly(1, 3), 12},
  };
  for (const auto& kind : calendarKinds) {
    std::optional<PlistDate> run = start;
    for (int i = 0; i < kind.runs; ++i) {
      std::optional<PlistDate> next = kind.schedule->nextExecutionAfter(*run, start);
      ASSERT_TRUE(next) << kind.schedule->description() << " after " << localText(run);
      CalendarFields fields = calendarFieldsOfDate(*next);
      // 180 minutes is 03:00, a time that exists on each day in these zones, as their spring gaps
      // lie between 02:00 and 03:00.
      EXPECT_EQ(fields.hour * 60 + fields.minute, 180) << kind.schedule->description() << " " << localText(next);
      run = next;
    }
  }
  auto everyDay = interval(ActionIntervalSchedule::kDays, 1, localDate(2026, 1, 1, 3, 0));
  std::optional<PlistDate> run = start;
  std::set<int64_t> wallClockTimes;
  for (int i = 0; i < 365; ++i) {
    std::optional<PlistDate> next = everyDay->nextExecutionAfter(*run, start);
    ASSERT_TRUE(next);
    // The first step runs from noon to 03:00, which is 15 hours, so only later steps can be 24.
    if (i > 0) {
      EXPECT_EQ(*next - *run, 24h);
    }
    CalendarFields fields = calendarFieldsOfDate(*next);
    wallClockTimes.insert(fields.hour * 60 + fields.minute);
    run = next;
  }
  // Berlin gives 180 and 240 minutes; Lord Howe starts the year in summer time, shifts by half an
  // hour and gives 180 and 150.
  EXPECT_EQ(wallClockTimes.size(), 2u) << "the daylight-saving shift moves the wall-clock time once a year and back";
}

INSTANTIATE_TEST_SUITE_P(Zones, ScheduleCalendarTest,
                         ::testing::Values("Europe/Berlin", "America/New_York", "Australia/Lord_Howe"),
                         [](const auto& info) {
                           // GoogleTest takes no slash in a parameter name, so Europe/Berlin
                           // becomes Europe_Berlin.
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '/') c = '_';
                           return name;
                         });

// A time that the spring change skips resolves as the calendar resolves it: the same
// day, moved on by the change (an hour, or half an hour at Lord Howe).
TEST(ScheduleCalendarSkippedTimeTest, RunsOnTheDayAtTheResolvedTime) {
  const struct {
    const char* zone;
    int year, month, day, hour, minute;
    const char* expected;
  } cases[] = {
      {"Europe/Berlin", 2026, 3, 29, 2, 30, "2026-03-29 03:30"},
      {"America/New_York", 2026, 3, 8, 2, 30, "2026-03-08 03:30"},
      {"Australia/Lord_Howe", 2026, 10, 4, 2, 15, "2026-10-04 02:45"},
  };
  for (const auto& c : cases) {
    ScopedCalendarSettings settings(c.zone);
    // Subtracting from the day works because no case falls on the first of a month.
    PlistDate dayBefore = localDate(c.year, c.month, c.day - 1, 12, 0);
    auto everyDay = daily(ActionDailySchedule::allDaysMask(), c.hour, c.minute);
    EXPECT_EQ(localText(everyDay->nextExecutionAfter(dayBefore, dayBefore)), c.expected) << c.zone;
    auto onThatDay = monthly(uint64_t(c.day), c.hour);
    onThatDay->setMinute(c.minute);
    EXPECT_EQ(localText(onThatDay->nextExecutionAfter(dayBefore, dayBefore)), c.expected) << c.zone;
    // The day after keeps the asked time.
    PlistDate dayAfter = localDate(c.year, c.month, c.day, 12, 0);
    // Noon is past the resolved run, so the next one falls on the day after the change, when the
    // asked time exists again.
    CalendarFields next = calendarFieldsOfDate(*everyDay->nextExecutionAfter(dayAfter, dayAfter));
    EXPECT_EQ(next.hour * 60 + next.minute, c.hour * 60 + c.minute) << c.zone;
  }
}

}  // namespace
}  // namespace kavrell
