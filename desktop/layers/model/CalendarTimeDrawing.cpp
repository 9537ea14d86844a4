/*
 * Turns a laid-out calendar into sizes, lines and flags that a painter can use directly. Hour
 * lines come from a single week row, while day lines and year labels need a timeline layout that
 * has already run, since they read its origin and scale. Density follows the space available: the
 * more points an hour or a day gets, the more lines or labels appear.
 */
#include "desktop/layers/model/CalendarTimeDrawing.h"

#include <algorithm>
#include <cmath>

namespace kavrell {

namespace {

// Above this scale (12 points a day) March and September carry the year too.
constexpr double kYearQuarterScale = 0.0001388888888888889;

}  // namespace

CalendarFontSizes CalendarTimeDrawing::calendarFontSizes(double dayWidth) {
  const double f = (dayWidth - 17) * 0.5 + 9;
  const double size = f >= 13 ? std::floor(f) : std::floor(2 * f) / 2;
  return {size, std::max(8.5, std::floor(0.8 * size)), std::ceil(size * 1.2)};
}

std::vector<HourLine> CalendarTimeDrawing::hourLines(const CalendarRow& row) {
  std::vector<HourLine> lines;
  const double height = row.dayRowHeight;
  if (!(height > 0) || !std::isfinite(height)) return lines;
  const long n = long(height);
  // Spacing by whole points of height: up to 87, lines every 6 hours and labels every 12; from 88,
  // lines every 3; from 100, labels every 6; from 140, labels every 3; from 160, lines every hour.
  int step = 6, labelStep = 12;
  if (n > 87) step = 3;
  if (n > 99) labelStep = 6;
  if (n > 139) {
    labelStep = 3;
    step = n < 160 ? 3 : 1;
  }
  for (int hour = 0; hour < 24; hour += step) {
    HourLine line;
    line.hour = hour;
    // Midnight lies at the top of the cells because y grows upward: in a row 96 high, hour 6 sits
    // 18 * 96 / 24 = 72 above the row's base.
    line.y = row.frame.y + std::ceil((24 - hour) * height / 24);
    line.labelTime = row.span.start + 1800 + hour * 3600.0;
    line.kind = hour == 0 ? HourLine::Kind::Midnight
                          : hour % labelStep == 0 ? HourLine::Kind::Labelled : HourLine::Kind::Plain;
    lines.push_back(line);
  }
  return lines;
}

double CalendarTimeDrawing::timelineMonthFontSize(double width) { return std::ceil((width - 40) / 70 * 21 + 11); }

std::vector<TimelineDayLine> CalendarTimeDrawing::dayLines(const CalendarTimeLayout& layout,
                                                           const TimelineMonth& month) {
  std::vector<TimelineDayLine> lines;
  const auto origin = layout.timelineOriginDate();
  const double scale = layout.timeScale();
  if (!origin || !(scale > 0)) return lines;
  const CalendarEnvironment& environment = layout.environment();
  const double perDay = scale * 86400;
  const double end = month.date + month.duration;
  double midnight = month.date;
  while (midnight < end) {
    const auto day = environment.day(midnight);
    if (!day) break;
    TimelineDayLine line;
    line.date = day->start;
    line.day = environment.dayOfMonth(day->start);
    line.y = std::ceil((*origin - day->start) * scale);
    // The first of a month takes precedence over a week start, so it gets no label at scales where
    // just the weeks are labelled.
    line.kind = line.day == 1                              ? TimelineDayLine::Kind::MonthStart
                : environment.isFirstWeekday(day->start) ? TimelineDayLine::Kind::WeekStart
                                                           : TimelineDayLine::Kind::Day;
    // A label needs 13 points: below that per day, week starts are still labelled while a week has
    // 13 points, about 1.86 a day.
    if (perDay >= 13)
      line.labelled = true;
    else if (perDay >= 13.0 / 7)
      line.labelled = line.kind == TimelineDayLine::Kind::WeekStart;
    // At those smaller scales a label within 13.5 points of the month's low edge is dropped.
    if (perDay < 13 && line.y - month.frame.y <= 13.5) line.labelled = false;
    lines.push_back(line);
    // Stepping to the day's real end keeps the lines on midnights across 23- and 25-hour days.
    midnight = day->end();
  }
  return lines;
}

bool CalendarTimeDrawing::showsYear(const CalendarTimeLayout& layout, const TimelineMonth& month) {
  // The middle of the month is used so that the lookup stays clear of both boundaries.
  const int number = layout.environment().monthNumber(month.date + month.duration / 2);
  const bool quarter = layout.timeScale() > kYearQuarterScale && (number == 3 || number == 9);
  const auto anchor = layout.anchorDate();
  // The month must have ended longer ago than its own length: June shows its year once the anchor
  // passes 60 days from June 1.
  return (number == 6 || quarter) && anchor && month.date + 2 * month.duration < *anchor;
}

}  // namespace kavrell
