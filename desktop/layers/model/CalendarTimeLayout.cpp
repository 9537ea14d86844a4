/*
 * Builds the sidebar's geometry backwards in time, starting at the anchor and stacking months or
 * week rows upward from y = 0. layoutCalendar is the entry point: it decides whether the last
 * result still serves, clears the old one and picks the timeline or the week rows by width.
 * Changing the anchor or epoch just marks the result stale, so readers see the old geometry until
 * layoutCalendar runs again. The static width functions work without a layout and invert or limit
 * the same width bands.
 */
#include "desktop/layers/model/CalendarTimeLayout.h"

#include <algorithm>
#include <cmath>

namespace kavrell {

namespace {

// A nominal day, used for scales and steps back; the length of actual days comes from the
// environment.
constexpr double kSecondsPerDay = 86400;
// Timeline scale: 1.5 points a day at width 40, 15.5 more over the next 70 points.
constexpr double kTimelineDayPoints = 1.5;
constexpr double kTimelineDayPointsRange = 15.5;
constexpr double kTimelineWidthRange = 70;
// A calendar reaching further back than this many rows stops without its epoch: a
// garbled layer date must not make the sidebar build rows for millennia.
constexpr size_t kMaximumRows = 60000;

// Rounds outward so the result covers the input: y 10.4 with height 20.2 becomes 10 with height
// 21.
PlaneRect integral(PlaneRect rect) {
  const double x = std::floor(rect.x), y = std::floor(rect.y);
  return {x, y, std::ceil(rect.x + rect.width) - x, std::ceil(rect.y + rect.height) - y};
}

}  // namespace

double CalendarDay::yForDate(double time, double offset) const {
  const double y = frame.y, h = frame.height;
  if (!(span.length > 0)) return y + offset;
  // Measures from the end of the day because y grows upward: noon in a 27-point cell at y 0 gives
  // floor(13.5) = 13. Times before the day count as its start, and the clamp holds later ones at
  // the bottom edge.
  const double value = std::floor((span.end() - std::max(time, span.start)) / span.length * h + y) + offset;
  return std::clamp(value, y, y + h);
}

std::vector<size_t> CalendarRow::includedDays() const {
  std::vector<size_t> positions;
  for (size_t i = 0; i < days.size(); ++i)
    if (days[i].inMonth) positions.push_back(i);
  return positions;
}

const CalendarDay* CalendarRow::firstIncludedDay() const {
  for (const CalendarDay& day : days)
    if (day.inMonth) return &day;
  return nullptr;
}

// The anchor's initializer reads environment_, which is declared first and so already set; the
// pointer must not be null.
CalendarTimeLayout::CalendarTimeLayout(std::shared_ptr<const CalendarEnvironment> environment)
    : environment_(std::move(environment)), anchorDate_(environment_->now()) {}

void CalendarTimeLayout::setAnchorDate(std::optional<double> date) {
  anchorDate_ = date;
  needsCalendarLayout();
}

void CalendarTimeLayout::setEpochDate(std::optional<double> date) {
  epochDate_ = date;
  needsCalendarLayout();
}

bool CalendarTimeLayout::layoutCalendar(double width, double height) {
  // Written as a negated comparison so that a NaN width is refused too. A refusal leaves the
  // previous geometry in place.
  if (!anchorDate_ || !std::isfinite(*anchorDate_) || !(width >= kMinimumWidth)) return false;
  if (!std::isfinite(height) || height < 0) height = 0;
  // The same width is reused while the content already built reaches the requested height.
  // needsCalendarLayout defeats this by storing -1, which no accepted width equals.
  if (laidOut_ && width == validatedWidth_ && height <= layoutHeight_) return false;
  boundsWidth_ = width;
  boundsHeight_ = height;
  calendarMode_ = width >= kCalendarWidth;
  rows_.clear();
  months_.clear();
  intrinsicHeight_.reset();
  layoutHeight_ = 0;
  if (calendarMode_)
    layoutCalendarGeometry(width, height);
  else
    layoutTimelineGeometry(width, height);
  // A pass that produced nothing does not count, so the next call tries again.
  laidOut_ = !rows_.empty() || !months_.empty();
  validatedWidth_ = width;
  return true;
}

// ---- Timeline ----

void CalendarTimeLayout::layoutTimelineGeometry(double width, double height) {
  timelineOriginDate_.reset();
  timeScale_ = 0;
  if (width < kMinimumWidth) return;
  // Width 40 gives 1.5 points a day, 75 gives 9.25 and 110 gives 17.
  timeScale_ = ((width - kMinimumWidth) / kTimelineWidthRange * kTimelineDayPointsRange + kTimelineDayPoints) /
               kSecondsPerDay;
  const auto anchorDay = environment_->day(*anchorDate_);
  if (!anchorDay) return;
  // y = 0 is the midnight that ends the anchor's day, not the anchor itself.
  const double origin = anchorDay->end();
  timelineOriginDate_ = origin;
  double y = 0;
  double date = *anchorDate_;
  bool first = true;
  while (y <= height) {
    const auto month = environment_->month(date);
    if (!month) break;
    const double h = std::ceil(month->length * timeScale_);
    // The anchor's month usually runs on past the origin, so it starts below zero: with 10 days
    // left at 1.5 points a day, about 15 points below.
    if (first) y -= std::floor((month->end() - origin) * timeScale_);
    first = false;
    months_.push_back({month->start, month->length, {0, y, width, h}});
    y += h;
    // One day before this month's start falls in the month before it.
    date = month->start - kSecondsPerDay;
  }
  layoutHeight_ = y;
  // An epoch later than the origin counts as no distance, leaving the 20 points of margin.
  if (epochDate_ && std::isfinite(*epochDate_))
    intrinsicHeight_ = std::max(0.0, std::ceil((origin - *epochDate_) * timeScale_)) + 20;
}

double CalendarTimeLayout::timelineYForDate(double time) const {
  if (!timelineOriginDate_) return 0;
  return std::ceil((*timelineOriginDate_ - time) * timeScale_);
}

// ---- Calendar ----

void CalendarTimeLayout::layoutCalendarGeometry(double width, double height) {
  if (width < kCalendarWidth) return;
  const double w = std::min(width, kMaximumWidth);
  // Rows stop growing at 260 points and resume at 290, where width minus 30 is 260 again, so there
  // is no jump.
  const double rowWidth = w >= kStretchyWidth ? w - 30 : std::min(w, 260.0);
  // The stretch is 1 at width 290 and about 4.4 at 640.
  const double factor = w >= kStretchyWidth ? ((w - kStretchyWidth) / 350 + 1) * (w / kStretchyWidth) : 1;
  const bool hasEpoch = epochDate_ && std::isfinite(*epochDate_);
  std::optional<double> epochY;
  double y = 0;
  double reference = *anchorDate_;
  while (rows_.size() < kMaximumRows) {
    const double previousReference = reference;
    // layoutRow moves reference back and y up, so each pass continues where the last one ended.
    if (!layoutRow(reference, y, rowWidth, factor)) break;
    // y is already the top of the row just added, so the wanted height includes the row that
    // reaches the epoch.
    if (hasEpoch && !epochY && *epochDate_ >= rows_.back().days.front().span.start) epochY = y;
    const bool epochPending = hasEpoch && !epochY;
    if (!(y < height || epochPending)) break;
    if (!(reference < previousReference)) break;  // a calendar that does not go back ends here
  }
  layoutHeight_ = y;
  intrinsicHeight_ = epochY;
}

// A week that crosses a month boundary is laid out twice. For the week of November 29 with a
// reference of December 5, the first row shows December 1 to 5, opens the month and sets the
// reference back to November 29. The second pass then shows November 29 and 30 and cuts its span
// at December 1. Both rows hold all the week's cells and differ in which are in the month.
bool CalendarTimeLayout::layoutRow(double& reference, double& y, double rowWidth, double factor) {
  const auto week = environment_->week(reference);
  if (!week) return false;
  const int count = environment_->weekdayCount();
  if (count <= 0) return false;
  CalendarRow row;
  int rowMonth = environment_->monthKey(week->start);
  double rowStart = week->start;
  std::optional<double> cut;
  std::optional<double> nextReference;
  // Leaves 4 points on either side and rounds down to whole points: a row 200 wide with seven days
  // has 27-point cells.
  const double d = std::max(0.0, std::floor((rowWidth - 8) / count));
  double x = 4;
  double dayStart = week->start;
  for (int i = 0; i < count; ++i) {
    const auto span = environment_->day(dayStart);
    if (!span) break;
    CalendarDay day;
    day.span = *span;
    day.day = environment_->dayOfMonth(span->start);
    day.frame = {x, y, d, d};
    const int month = environment_->monthKey(span->start);
    // A first of the month later than the reference belongs to a newer row already handled or not
    // shown, so it falls to the other branch.
    if (day.day == 1 && span->start <= reference) {
      rowStart = span->start;
      rowMonth = month;
      day.inMonth = true;
      for (CalendarDay& earlier : row.days) earlier.inMonth = false;
      if (!row.days.empty() && !nextReference) nextReference = row.days.front().span.start;
      row.monthDate = span->start;
    } else {
      day.inMonth = month == rowMonth;
      if (!day.inMonth && !cut) cut = span->start;
    }
    row.days.push_back(day);
    x += d;
    dayStart = span->end();
  }
  if (row.days.empty()) return false;
  const double spanEnd = cut ? *cut : row.days.back().span.end();
  row.span = {rowStart, spanEnd - rowStart};
  row.dayRowHeight = d;
  double rowHeight = d;
  // The test sees just the part of the week this row shows. Replacing it does not mark the layout
  // stale, so a new one applies from the next layout that runs.
  if (factor > 1 && expandDays_ && expandDays_(rowStart, spanEnd)) {
    row.dayRowHeight = std::floor(factor * d);
    rowHeight = row.dayRowHeight;
    for (CalendarDay& day : row.days) day.frame.height = rowHeight;
  }
  // The title band lies above the cells: 27-point cells add 52.4 points. The frame is rounded
  // outward, but y advances by the exact 79.4.
  if (row.drawsMonthTitle()) rowHeight += d * 1.2 + 20;
  row.frame = integral({0, y, rowWidth, rowHeight});
  rows_.push_back(std::move(row));
  y += rowHeight;
  // Half a day before the week's start lands inside the previous week, clear of midnight and of
  // clock changes.
  reference = nextReference ? *nextReference : week->start - 43200;
  return true;
}

// Binary searches that rely on rows being stacked in rising y. The result is a half-open pair of
// positions, equal when no row meets the range.
std::pair<size_t, size_t> CalendarTimeLayout::rowsBetween(double low, double high) const {
  auto first = std::partition_point(rows_.begin(), rows_.end(),
                                    [&](const CalendarRow& row) { return row.frame.maxY() <= low; });
  auto last = std::partition_point(first, rows_.end(), [&](const CalendarRow& row) { return row.frame.y < high; });
  return {size_t(first - rows_.begin()), size_t(last - rows_.begin())};
}

// ---- Widths ----

double CalendarTimeLayout::widthForHeight(double height, double interval) {
  if (!(interval > 0) || !std::isfinite(height)) return kMaximumWidth;
  constexpr double kWeeksPerMonth = 5.857142857142857;
  double c = height / (interval / 2643840) / kWeeksPerMonth;
  // Takes off each week's share of the month's title band, leaving the height for one cell.
  c -= (1.2 * c + 20) / kWeeksPerMonth;
  // Cells under 17 points call for the timeline, so its scale formula is solved for width: 600
  // points over 200 days is 3 a day, giving 46.8, rounded up to 47.
  if (c < 17) {
    const double perSecond = height / interval;
    const double width = (perSecond - kTimelineDayPoints / kSecondsPerDay) / (kTimelineDayPointsRange / kSecondsPerDay) *
                             kTimelineWidthRange +
                         kMinimumWidth;
    return std::ceil(std::clamp(width, kMinimumWidth, 110.0));
  }
  c *= 7;
  // Seven cells make the row width: 600 points over 120 days gives about 121, raised to 130 and
  // then to 134.
  if (c <= 260) return std::ceil(std::max(kCalendarWidth, c)) + 4;
  return std::ceil(std::min(kMaximumWidth, (c - 260) / 2.5 + kStretchyWidth));
}

double CalendarTimeLayout::constrainWidth(double width, bool snap) {
  // NaN is tested first, because it would fail the comparisons below and be returned as it is.
  if (std::isnan(width) || width < kMinimumWidth) return kMinimumWidth;
  if (width > kMaximumWidth) return kMaximumWidth;
  // With snap, 120 goes down to 110 and 121 up to 130; without it the whole gap falls to 110. The
  // next gap works alike, turning at 275.
  if (width > 110 && width < kCalendarWidth) return snap && width > 120 ? kCalendarWidth : 110;
  if (width > 260 && width < kStretchyWidth) return snap && width > 275 ? kStretchyWidth : 260;
  return width;
}

}  // namespace kavrell
