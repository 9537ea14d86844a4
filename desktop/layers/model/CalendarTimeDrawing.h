// CalendarTimeDrawing: what the calendar sidebar draws, as values: font sizes from the
// cell width, the hour lines of tall week rows, the timeline's day lines with their
// kinds and labels, and which months carry a year. The views paint these with fonts
// and colours of their own.
//
// Pure functions over a CalendarTimeLayout; main thread (they use its environment).
#pragma once

#include <string>
#include <vector>

#include "desktop/layers/model/CalendarTimeLayout.h"

namespace kavrell {

struct CalendarFontSizes {
  double day = 0;      // day numbers
  double weekday = 0;  // weekday names over a month's first row
  double title = 0;    // month titles
};

struct HourLine {
  enum class Kind { Midnight, Labelled, Plain };
  int hour = 0;
  Kind kind = Kind::Plain;
  double y = 0;            // before the half-point shift the painter adds
  double labelTime = 0;    // the moment whose hour the label shows
};

struct TimelineDayLine {
  enum class Kind { MonthStart, WeekStart, Day };
  double date = 0;  // the midnight
  Kind kind = Kind::Day;
  double y = 0;     // before the half-point shift
  bool labelled = false;
  int day = 0;
};

class CalendarTimeDrawing {
 public:
  static CalendarFontSizes calendarFontSizes(double dayWidth);
  // Hour lines of a row, with the hour label step; none when no line fits.
  static std::vector<HourLine> hourLines(const CalendarRow& row);
  // The month name's size on the timeline at that width (11 to 32 points).
  static double timelineMonthFontSize(double width);
  // The day lines of a month of the timeline, from its start to its end.
  static std::vector<TimelineDayLine> dayLines(const CalendarTimeLayout& layout, const TimelineMonth& month);
  // Whether the month carries the year on the timeline.
  static bool showsYear(const CalendarTimeLayout& layout, const TimelineMonth& month);
  // Whether the day cell holding `now` shows today's marker.
  static bool isToday(const CalendarDay& day, double now) { return day.inMonth && day.span.contains(now); }
};

}  // namespace kavrell
