/*
 * Checks two things: how the calendar environment answers for days, weeks and formats in a given
 * zone and locale, and how the layout turns a width and a height into week rows or a timeline of
 * months. The environment tests compare its answers with dates built by localTime. Most layout
 * tests build a layout with layoutAt, set an epoch where they need one, call layoutCalendar and
 * only then read rows, months or heights. Time runs upward in the results: the newest dates come
 * first, and older ones get a larger y.
 */
#include "desktop/layers/model/CalendarTimeLayout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/layers/model/CalendarTestSupport.h"

namespace kavrell {
namespace {

using testing::environmentAt;
using testing::localTime;

struct Place {
  const char* zone;
  const char* locale;
};
// Each zone is paired with both locales, so a test that loops over these places varies the
// clock-change dates and the first weekday independently.
const Place kPlaces[] = {{"Europe/Berlin", "de_DE"}, {"America/New_York", "en_US"},
                         {"Europe/Berlin", "en_US"}, {"America/New_York", "de_DE"}};

// Sets the anchor but no epoch. Tests that need an end for the content call setEpochDate on the
// result before they lay it out.
CalendarTimeLayout layoutAt(const Place& place, double anchor) {
  CalendarTimeLayout layout(environmentAt(place.zone, place.locale, anchor));
  layout.setAnchorDate(anchor);
  return layout;
}

TEST(CalendarEnvironmentTest, DaysKeepTheirLengthAcrossClockChanges) {
  struct Case {
    const char* zone;
    int year, month, day;
    // The expected real length: 23 when the clocks go forward, 25 when they go back, otherwise 24.
    // The 1904 row is a leap day.
    double hours;
  } cases[] = {{"Europe/Berlin", 2026, 3, 29, 23},   {"Europe/Berlin", 2026, 10, 25, 25},
               {"America/New_York", 2026, 3, 8, 23}, {"America/New_York", 2026, 11, 1, 25},
               {"Europe/Berlin", 2026, 6, 1, 24},    {"America/New_York", 1904, 2, 29, 24},
               {"Europe/Berlin", 2100, 2, 28, 24}};
  for (const Case& c : cases) {
    auto environment = environmentAt(c.zone, "en_US", 0);
    // Asks with noon rather than midnight, so the start checked below has to be worked out from
    // inside the day. On a change day noon is not 12 real hours after midnight.
    const auto day = environment->day(localTime(c.zone, c.year, c.month, c.day, 12));
    ASSERT_TRUE(day) << c.zone << " " << c.year;
    EXPECT_EQ(day->start, localTime(c.zone, c.year, c.month, c.day)) << c.zone << " " << c.month;
    // Whole seconds are exact in a double, so plain equality works: 23 hours must give exactly
    // 82800.
    EXPECT_EQ(day->length, c.hours * 3600) << c.zone << " " << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(CalendarEnvironmentTest, WeeksStartOnTheLocalesFirstWeekdayAndFormatsFollowTheLocale) {
  const double wednesday = localTime("Europe/Berlin", 2026, 3, 25, 15);  // the week of the spring change
  auto german = environmentAt("Europe/Berlin", "de_DE", 0);
  auto american = environmentAt("Europe/Berlin", "en_US", 0);
  EXPECT_EQ(german->week(wednesday)->start, localTime("Europe/Berlin", 2026, 3, 23));  // Monday
  // Monday 23 to Sunday 29 March includes the 23-hour Sunday, so the week has 601200 seconds
  // instead of 604800.
  EXPECT_EQ(german->week(wednesday)->length, 7 * 86400 - 3600);
  EXPECT_EQ(american->week(wednesday)->start, localTime("Europe/Berlin", 2026, 3, 22));  // Sunday
  EXPECT_EQ(german->format(wednesday, "LLLL"), "März");
  EXPECT_EQ(american->format(wednesday, "LLLL yyyy"), "March 2026");
  EXPECT_EQ(german->upperCased(german->format(wednesday, "LLLL")), "MÄRZ");
  // U+202F is a narrow no-break space; an ordinary space between the digit and PM would fail here.
  EXPECT_EQ(american->format(wednesday, american->patternForSkeleton("ha")), "3\u202FPM");
  EXPECT_EQ(german->format(wednesday, german->patternForSkeleton("ha")), "3 Uhr PM");
  // A value that is not a number, or one far outside the calendar, must give an empty result
  // instead of some arbitrary day or week.
  EXPECT_FALSE(german->day(std::nan("")));
  EXPECT_FALSE(german->week(1e300));
}

// The cases sit on both sides of each limit: under 40 nothing is laid out, from 40 to 129 the
// timeline is used, and from 130 the calendar. Cells grow from 17 at width 130 to 86 at 640 and
// stay at 86 for 10000.
TEST(CalendarTimeLayoutTest, WidthsChooseTheModeAndTheCells) {
  const double anchor = localTime("Europe/Berlin", 2026, 12, 18, 7);
  struct Case {
    double width;
    bool laidOut, calendar;
    // Read only for calendar cases; the 0 in the other cases is never compared.
    double dayWidth;
  } cases[] = {{0, false, false, 0},     {39, false, false, 0},     {40, true, false, 0},
               {129, true, false, 0},    {130, true, true, 17},     {289, true, true, 36},
               {290, true, true, 36},    {640, true, true, 86},     {10000, true, true, 86}};
  for (const Case& c : cases) {
    auto layout = layoutAt(kPlaces[0], anchor);
    EXPECT_EQ(layout.layoutCalendar(c.width, 600), c.laidOut) << c.width;
    if (!c.laidOut) continue;
    EXPECT_EQ(layout.calendarMode(), c.calendar) << c.width;
    if (c.calendar) {
      // Stops the test before front() is called on an empty list.
      ASSERT_FALSE(layout.rows().empty());
      EXPECT_EQ(layout.rows().front().days.front().frame.width, c.dayWidth) << c.width;
      EXPECT_TRUE(layout.months().empty());
    } else {
      EXPECT_FALSE(layout.months().empty());
      EXPECT_TRUE(layout.rows().empty());
    }
    // Holds in both modes: with no epoch set, the content still covers the whole height asked for.
    EXPECT_GE(layout.layoutHeight(), 600) << c.width;
    // Laid out once; the same bounds ask for nothing more.
    EXPECT_FALSE(layout.layoutCalendar(c.width, 600)) << c.width;
  }
}

// Widths inside a band pass unchanged, and those in the gaps 110 to 130 and 260 to 290 move to an
// edge. Without snap they fall to the lower edge, so 280 gives 260. With snap the nearer edge wins
// and the midpoint goes down: 120 gives 110, 121 gives 130, 275 gives 260 and 280 gives 290.
// Results stay within 40 to 640, and NaN gives 40.
TEST(CalendarTimeLayoutTest, ConstrainWidthKeepsTheBandsAndSnapsTheGaps) {
  struct Case {
    double width;
    bool snap;
    double expected;
  } cases[] = {{0, false, 40},      {-5, true, 40},     {40, true, 40},     {115, false, 110}, {115, true, 110},
               {120, true, 110},    {121, true, 130},   {125, true, 130},   {125, false, 110}, {200, true, 200},
               {275, true, 260},    {280, true, 290},   {280, false, 260},  {300, false, 300}, {640, true, 640},
               {10000, false, 640}, {std::nan(""), true, 40}};
  for (const Case& c : cases)
    EXPECT_EQ(CalendarTimeLayout::constrainWidth(c.width, c.snap), c.expected) << c.width << " " << c.snap;
}

TEST(CalendarTimeLayoutTest, WidthForHeightMatchesTheModes) {
  // A zero or negative span of time gives no scale to work from, so the answer is the greatest
  // width.
  EXPECT_EQ(CalendarTimeLayout::widthForHeight(500, 0), 640);
  EXPECT_EQ(CalendarTimeLayout::widthForHeight(500, -3), 640);
  // Ten years in 500 points: the narrowest timeline.
  EXPECT_EQ(CalendarTimeLayout::widthForHeight(500, 10 * 365 * 86400.0), 40);
  // Three points a day: a timeline; beyond about five the calendar's cells fit.
  EXPECT_EQ(CalendarTimeLayout::widthForHeight(365 * 3, 365 * 86400.0), 47);
  // 119 points for 21 days is about 5.7 points a day, enough for three week rows of 17-point
  // cells, so the width must reach the calendar's minimum of 130.
  EXPECT_GE(CalendarTimeLayout::widthForHeight(17 * 7, 21 * 86400.0), 130);
  // Only the range is checked: 800 points for 30 days must give some calendar width within the
  // limits.
  const double month = CalendarTimeLayout::widthForHeight(800, 30 * 86400);
  EXPECT_GE(month, 130);
  EXPECT_LE(month, 640);
  // One day over 100000 points would need an enormous cell, so the upper limit applies.
  EXPECT_EQ(CalendarTimeLayout::widthForHeight(100000, 86400), 640);
}

// Rows across both clock changes keep each day's real span, and every row's days follow
// each other without a gap.
TEST(CalendarTimeLayoutTest, RowsAcrossClockChangesKeepRealDays) {
  for (const Place& place : kPlaces) {
    for (int month : {3, 11}) {
      // The anchor is the 30th and the epoch the 25th of the month before, so the rows run back
      // over the change in either zone: 8 or 29 March in spring, 25 October or 1 November in
      // autumn.
      const double anchor = localTime(place.zone, 2026, month, 30, 12);
      auto layout = layoutAt(place, anchor);
      layout.setEpochDate(localTime(place.zone, 2026, month - 1, 25));
      ASSERT_TRUE(layout.layoutCalendar(130, 100));
      // Set only once the rows reach the epoch, which shows that the loop below really covers the
      // clock change.
      ASSERT_TRUE(layout.intrinsicHeight());
      bool sawShortOrLong = false;
      double previousTop = 0;
      for (const CalendarRow& row : layout.rows()) {
        EXPECT_EQ(row.days.size(), 7u);
        // A row may start at most one point above the floored bottom edge of the row before it,
        // which leaves slack for rounded positions.
        EXPECT_GE(row.frame.y, std::floor(previousTop) - 1);
        previousTop = row.frame.maxY();
        // Writing i + 1 < size() avoids subtracting from an unsigned size. The equality is exact,
        // so not even a second may be lost or counted twice at a clock change.
        for (size_t i = 0; i + 1 < row.days.size(); ++i)
          EXPECT_EQ(row.days[i].span.end(), row.days[i + 1].span.start);
        for (const CalendarDay& day : row.days) {
          // 82800 is a 23-hour day and 90000 a 25-hour day. A layout that stepped by a fixed 86400
          // would miss them and fail the check after the loop.
          EXPECT_TRUE(day.span.length == 86400 || day.span.length == 82800 || day.span.length == 90000);
          if (day.span.length != 86400) sawShortOrLong = true;
        }
        EXPECT_GT(row.span.length, 0);
      }
      EXPECT_TRUE(sawShortOrLong) << place.zone << " month " << month;
    }
  }
}

// The week that holds a 1st is shown twice: the title row from the 1st on, and above it
// the end of the month before; a month that begins on the first weekday is shown once.
TEST(CalendarTimeLayoutTest, MonthStartsOpenTitleRows) {
  // June 2026 begins on a Monday: the first weekday in German, not in English.
  struct Case {
    const char* locale;
    bool duplicated;
  } cases[] = {{"de_DE", false}, {"en_US", true}};
  for (const Case& c : cases) {
    const Place place{"Europe/Berlin", c.locale};
    auto layout = layoutAt(place, localTime(place.zone, 2026, 6, 10, 12));
    ASSERT_TRUE(layout.layoutCalendar(200, 400));
    const double first = localTime(place.zone, 2026, 6, 1);
    size_t title = 0;
    while (title < layout.rows().size() && layout.rows()[title].monthDate != first) ++title;
    // The search above stops at size() when no row matches, so this must hold before the row is
    // indexed.
    ASSERT_LT(title, layout.rows().size()) << c.locale;
    const CalendarRow& titleRow = layout.rows()[title];
    EXPECT_EQ(titleRow.span.start, first);
    // The title needs room above the day cells, so the row is more than 20 points taller than its
    // days alone.
    EXPECT_GT(titleRow.frame.height, titleRow.dayRowHeight + 20);
    // Rows run back in time, so the next index holds the days just before the 1st.
    const CalendarRow& above = layout.rows()[title + 1];
    EXPECT_FALSE(above.drawsMonthTitle());
    if (c.duplicated) {
      // With Sunday first, the week is 31 May to 6 June. Both rows hold all its cells, but 31 May
      // is out of month in the June row, and 6 June is out of month in the row above.
      EXPECT_FALSE(titleRow.days.front().inMonth);
      EXPECT_EQ(above.days.front().span.start, titleRow.days.front().span.start);
      EXPECT_EQ(above.span.end(), first);
      EXPECT_FALSE(above.days.back().inMonth);
    } else {
      // With Monday first, 1 June is the first cell itself, so the row above is the full week of
      // 25 to 31 May.
      EXPECT_TRUE(titleRow.days.front().inMonth);
      EXPECT_EQ(above.span.end(), first);
      EXPECT_TRUE(above.days.back().inMonth);
    }
  }
}

TEST(CalendarTimeLayoutTest, AnAnchorBeforeANextFirstInItsWeekCutsTheRow) {
  const Place place{"America/New_York", "en_US"};
  // Thursday 29 April 2027: 1 May is the Saturday of the same (Sunday-first) week.
  const double anchor = localTime(place.zone, 2027, 4, 29, 9);
  auto layout = layoutAt(place, anchor);
  ASSERT_TRUE(layout.layoutCalendar(130, 300));
  const CalendarRow& row = layout.rows().front();
  // The week runs from 25 April to 1 May. The row's span stops where May starts, although the
  // Saturday cell is still in the list, marked as out of month. Index 4 is the anchor's Thursday.
  EXPECT_EQ(row.span.end(), localTime(place.zone, 2027, 5, 1));
  EXPECT_FALSE(row.days.back().inMonth);
  EXPECT_TRUE(row.days[4].inMonth);
  EXPECT_FALSE(row.drawsMonthTitle());
}

TEST(CalendarTimeLayoutTest, WithoutEpochRowsFillTheHeightWithEpochTheyReachIt) {
  const Place place{"Europe/Berlin", "de_DE"};
  const double anchor = localTime(place.zone, 2026, 12, 18, 7);
  auto layout = layoutAt(place, anchor);
  ASSERT_TRUE(layout.layoutCalendar(130, 300));
  EXPECT_FALSE(layout.intrinsicHeight());
  // Without its last row the content would be shorter than 300, so rows are added only until the
  // height is covered.
  EXPECT_LT(layout.layoutHeight() - layout.rows().back().frame.height, 300);
  // 1904 and a far-off anchor: the rows reach the epoch's week.
  for (double epoch : {localTime(place.zone, 1904, 2, 29, 10), localTime(place.zone, 2025, 12, 18)}) {
    // A new epoch makes the layout stale, so the next call with the same bounds returns true
    // again, unlike a plain repeat.
    layout.setEpochDate(epoch);
    ASSERT_TRUE(layout.layoutCalendar(130, 300));
    ASSERT_TRUE(layout.intrinsicHeight());
    const CalendarRow& last = layout.rows().back();
    // The last row is the oldest one, and its first day must start no later than the epoch.
    EXPECT_LE(last.days.front().span.start, epoch);
    EXPECT_EQ(*layout.intrinsicHeight(), layout.layoutHeight());
  }
  // 2100 as the anchor works the same way.
  layout.setAnchorDate(localTime(place.zone, 2100, 3, 1, 12));
  // The rows now cross February 2100, which has 28 days because 2100 is not a leap year.
  layout.setEpochDate(localTime(place.zone, 2099, 12, 31));
  ASSERT_TRUE(layout.layoutCalendar(640, 300));
  EXPECT_TRUE(layout.intrinsicHeight());
}

TEST(CalendarTimeLayoutTest, StretchyRowsExpandWhereAsked) {
  const Place place{"Europe/Berlin", "en_US"};
  const double anchor = localTime(place.zone, 2026, 12, 18, 7);
  auto layout = layoutAt(place, anchor);
  const double expandedWeek = localTime(place.zone, 2026, 12, 9);
  // The range is half open, so a date on the border of two weeks would match only one. The lambda
  // captures expandedWeek by reference, so that variable must live as long as layouts are made.
  layout.setExpandDays([&](double start, double end) { return expandedWeek >= start && expandedWeek < end; });
  ASSERT_TRUE(layout.layoutCalendar(640, 800));
  int expanded = 0;
  for (const CalendarRow& row : layout.rows()) {
    EXPECT_EQ(row.days.front().frame.width, 86);
    if (row.dayRowHeight > 86) {
      ++expanded;
      // Here this is 2 times 2.2069 times 86, or about 379.6, floored to 379.
      EXPECT_EQ(row.dayRowHeight, std::floor((350.0 / 350 + 1) * (640.0 / 290) * 86));
      // Index 3 of a Sunday-first week is Wednesday 9 December; its cell takes the full expanded
      // height, not the usual square.
      EXPECT_EQ(row.days[3].frame.height, row.dayRowHeight);
    }
  }
  EXPECT_EQ(expanded, 1);
  // At 290 the factor is exactly 1: nothing expands.
  ASSERT_TRUE(layout.layoutCalendar(290, 800));
  for (const CalendarRow& row : layout.rows()) EXPECT_EQ(row.dayRowHeight, row.days.front().frame.width);
}

TEST(CalendarTimeLayoutTest, DayCellsSpreadLongDaysOverTheirHeight) {
  const char* zone = "Europe/Berlin";
  CalendarDay day;
  day.span = {localTime(zone, 2026, 10, 25), 25 * 3600};
  day.frame = {4, 100, 50, 50};
  // Time runs upward within a cell: the day starts at the bottom edge, 100 + 50, and ends at the
  // top. Half of the 25 hours lands exactly in the middle at 125, which a fixed 24-hour scale
  // would miss.
  EXPECT_EQ(day.yForDate(day.span.start, 0), 150);
  EXPECT_EQ(day.yForDate(day.span.end(), 0), 100);
  EXPECT_EQ(day.yForDate(day.span.start + 12.5 * 3600, 0), 125);
  // The clamp has the last word: the second argument, 3 here and -3 below, does not push the
  // result outside the frame.
  EXPECT_EQ(day.yForDate(day.span.start - 1e6, 3), 150);  // clamped
  EXPECT_EQ(day.yForDate(day.span.end() + 1e6, -3), 100);
}

TEST(CalendarTimeLayoutTest, TimelineScaleOriginAndMonths) {
  for (const Place& place : kPlaces) {
    const double anchor = localTime(place.zone, 2026, 11, 1, 12);  // a 25-hour day in both zones
    auto layout = layoutAt(place, anchor);
    layout.setEpochDate(localTime(place.zone, 2025, 11, 1));
    ASSERT_TRUE(layout.layoutCalendar(110, 400));
    // The scale is in points per second, so this is 17 points a day. The tolerant comparison
    // absorbs the rounding of the division by 86400.
    EXPECT_DOUBLE_EQ(layout.timeScale() * 86400, 17);
    // The origin is the end of the anchor's day, so that whole day lies on the timeline.
    EXPECT_EQ(*layout.timelineOriginDate(), localTime(place.zone, 2026, 11, 2));
    ASSERT_GE(layout.months().size(), 2u);
    EXPECT_EQ(layout.months().front().date, localTime(place.zone, 2026, 11, 1));
    // Months follow each other upward without gaps after the first.
    for (size_t i = 1; i < layout.months().size(); ++i)
      EXPECT_EQ(layout.months()[i].frame.y, layout.months()[i - 1].frame.maxY());
    EXPECT_EQ(layout.timelineYForDate(*layout.timelineOriginDate()), 0);
    EXPECT_GT(layout.timelineYForDate(anchor - 86400 * 40), layout.timelineYForDate(anchor));
    // From 1 November 2025 to the origin is about 366 days, so at 17 points a day about 6222
    // points, rounded up, plus 20.
    EXPECT_EQ(*layout.intrinsicHeight(), std::ceil((*layout.timelineOriginDate() - *layout.epochDate()) *
                                                   layout.timeScale()) + 20);
  }
}

}  // namespace
}  // namespace kavrell
