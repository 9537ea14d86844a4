// CalendarTimeLayout: the geometry of the calendar sidebar. It shows the time from an
// epoch (the oldest layer) up to an anchor (the newest layer), chosen by width alone:
// a timeline of months and days (40 to under 130 points), week rows of day cells
// grouped by month (130 and more), and from 290 on week rows that hold layers of
// interest made taller (stretchy).
//
// Coordinates are the sidebar's own, y growing upward: the newest moment lies at y = 0
// and earlier dates higher up; inside a day cell time runs downward from the top edge.
// The views flip them once when they paint.
//
// Owned by one sidebar view; holds a shared environment. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/layers/model/CalendarEnvironment.h"
#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

// One day cell of a week row.
struct CalendarDay {
  bool inMonth = false;
  TimeSpan span;  // the calendar day with its real length (23 or 25 hours across a clock change)
  int day = 0;    // day of the month
  PlaneRect frame;

  // The height of a time inside the cell: its start at the top edge, its end at the
  // bottom, plus the offset; clamped to the cell.
  double yForDate(double time, double offset) const;
};

// One week row; it opens a month when monthDate is set (and then carries a title band).
struct CalendarRow {
  TimeSpan span;  // the part of the week the row shows
  std::vector<CalendarDay> days;
  double dayRowHeight = 0;
  std::optional<double> monthDate;
  PlaneRect frame;

  bool drawsMonthTitle() const { return monthDate.has_value(); }
  // Positions of the in-month days.
  std::vector<size_t> includedDays() const;
  const CalendarDay* firstIncludedDay() const;
};

// One month of the timeline; its low edge is the month's end, its high edge the start.
struct TimelineMonth {
  double date = 0;
  double duration = 0;
  PlaneRect frame;
};

class CalendarTimeLayout {
 public:
  static constexpr double kMinimumWidth = 40;
  static constexpr double kCalendarWidth = 130;
  static constexpr double kStretchyWidth = 290;
  static constexpr double kMaximumWidth = 640;

  // Whether a week row covering [start, end) is made taller in stretchy mode.
  using ExpandDays = std::function<bool(double start, double end)>;

  explicit CalendarTimeLayout(std::shared_ptr<const CalendarEnvironment> environment);

  const CalendarEnvironment& environment() const { return *environment_; }
  std::optional<double> anchorDate() const { return anchorDate_; }
  std::optional<double> epochDate() const { return epochDate_; }
  // Either asks for a new layout.
  void setAnchorDate(std::optional<double> date);
  void setEpochDate(std::optional<double> date);
  void setExpandDays(ExpandDays expand) { expandDays_ = std::move(expand); }
  void needsCalendarLayout() { validatedWidth_ = -1; }

  // Lays out for bounds of that size when needed; whether it did.
  bool layoutCalendar(double width, double height);

  bool calendarMode() const { return calendarMode_; }
  bool stretchyMode() const { return boundsWidth_ >= kStretchyWidth; }
  double boundsWidth() const { return boundsWidth_; }
  double boundsHeight() const { return boundsHeight_; }
  const std::vector<CalendarRow>& rows() const { return rows_; }
  const std::vector<TimelineMonth>& months() const { return months_; }
  double layoutHeight() const { return layoutHeight_; }
  // The height the content wants (the epoch reached); none without an epoch.
  std::optional<double> intrinsicHeight() const { return intrinsicHeight_; }
  std::optional<double> timelineOriginDate() const { return timelineOriginDate_; }
  double timeScale() const { return timeScale_; }
  double timelineYForDate(double time) const;
  // The rows whose frames meet the vertical range [low, high).
  std::pair<size_t, size_t> rowsBetween(double low, double high) const;

  // The sidebar width at which that interval (seconds) fills about that height.
  static double widthForHeight(double height, double interval);
  // The nearest width the sidebar may take; snapping moves widths in the gaps between
  // the three bands to the nearer band.
  static double constrainWidth(double width, bool snap);

 private:
  void layoutTimelineGeometry(double width, double height);
  void layoutCalendarGeometry(double width, double height);
  // Lays out the row of the week holding `reference`; false when the calendar ends.
  bool layoutRow(double& reference, double& y, double rowWidth, double factor);

  std::shared_ptr<const CalendarEnvironment> environment_;
  std::optional<double> anchorDate_;
  std::optional<double> epochDate_;
  ExpandDays expandDays_;
  double validatedWidth_ = -1;
  double boundsWidth_ = 0;
  double boundsHeight_ = 0;
  bool calendarMode_ = false;
  bool laidOut_ = false;
  std::vector<CalendarRow> rows_;
  std::vector<TimelineMonth> months_;
  double layoutHeight_ = 0;
  std::optional<double> intrinsicHeight_;
  std::optional<double> timelineOriginDate_;
  double timeScale_ = 0;
};

}  // namespace kavrell
