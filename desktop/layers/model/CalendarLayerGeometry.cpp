/*
 * Converts between dates and points in two ways: on the timeline height is linear in time, while
 * in the calendar a date leads to a row, then a day cell, then a height inside it. Heights grow
 * upward and later times lie lower, which is why the formulas subtract from a cell's top or from
 * the origin. rowContaining searches by time and rowAtHeight by height, and both return pointers
 * into the layout's rows, so a result must not be kept across a new layout.
 */
#include "desktop/layers/model/CalendarLayerGeometry.h"

#include <algorithm>
#include <cmath>

namespace kavrell {

const CalendarRow* CalendarLayerGeometry::rowContaining(double date) const {
  for (const CalendarRow& row : layout_.rows())
    if (row.span.contains(date)) return &row;
  return nullptr;
}

const CalendarRow* CalendarLayerGeometry::rowAtHeight(double y) const {
  const auto& rows = layout_.rows();
  // The binary search needs rows in rising order of height. A shared border belongs to the upper
  // row: with rows at 0-50 and 50-100, a height of 50 finds the second.
  auto found = std::partition_point(rows.begin(), rows.end(), [&](const CalendarRow& row) {
    return row.frame.maxY() <= y;
  });
  if (found == rows.end() || y < found->frame.y) return nullptr;
  return &*found;
}

PlanePoint CalendarLayerGeometry::pointForDate(std::optional<double> date, bool topShade) const {
  const PlaneRect b = bounds();
  const PlanePoint fallback{b.x, topShade ? b.maxY() : b.y};
  if (!date || !std::isfinite(*date)) return fallback;
  if (!layout_.calendarMode()) {
    if (!layout_.timelineOriginDate()) return fallback;
    return {b.x, std::clamp(layout_.timelineYForDate(*date), b.y, b.maxY())};
  }
  const CalendarRow* row = rowContaining(*date);
  if (!row) return fallback;
  // Walking backwards finds the latest day of the month that starts at or before the date.
  for (auto day = row->days.rbegin(); day != row->days.rend(); ++day) {
    if (!day->inMonth || day->span.start > *date) continue;
    const PlaneRect& f = day->frame;
    // In a cell at y 100 with height 40, a quarter of the day gone gives 100 + 40 - 10 = 130.
    return {f.x, std::floor(f.y + f.height - f.height * (*date - day->span.start) / day->span.length)};
  }
  return fallback;
}

std::optional<double> CalendarLayerGeometry::dateForPoint(PlanePoint point) const {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
  if (!layout_.calendarMode()) {
    // Written as a negated comparison so that a NaN scale is refused along with zero and negative
    // ones.
    if (!layout_.timelineOriginDate() || !(layout_.timeScale() > 0)) return std::nullopt;
    return *layout_.timelineOriginDate() - point.y / layout_.timeScale();
  }
  const CalendarRow* row = rowAtHeight(point.y);
  if (!row) return std::nullopt;
  for (const CalendarDay& day : row->days) {
    if (day.inMonth && day.frame.contains(point) && day.frame.height > 0)
      return day.span.start + day.span.length * (day.frame.maxY() - point.y) / day.frame.height;
  }
  const CalendarDay* first = row->firstIncludedDay();
  // Off the cells, the band above the first day and the space to its left count as the row's
  // start, the rest as its end.
  if (!first || point.y >= first->frame.maxY() || point.x < first->frame.x) return row->span.start;
  return row->span.end();
}

ShadeEdge CalendarLayerGeometry::edgeForDate(std::optional<double> date, PlanePoint point, bool topShade,
                                             bool dragging) const {
  const PlaneRect b = bounds();
  const bool dated = date && std::isfinite(*date);
  double offset = 0;
  // The edge clears half a mark: with diameter 6 the top shade's edge moves down 3 and the bottom
  // shade's up 3. While dragging there is no offset.
  if (dated && !dragging) offset = std::ceil(markDiameter_ / 2) * (topShade ? -1 : 1);
  ShadeEdge edge;
  if (!layout_.calendarMode() || !dated || layout_.rows().empty()) {
    edge.y = point.y + offset;
    edge.restTab = !dated;
    if (dated) {
      edge.path.moveTo({b.maxX(), edge.y});
      edge.path.lineTo({b.x, edge.y});
    }
    return edge;
  }
  const CalendarRow* row = rowAtHeight(point.y);
  // A height in no row uses the last row, the highest one.
  if (!row) row = &layout_.rows().back();
  const auto included = row->includedDays();
  if (included.empty()) {
    edge.y = point.y + offset;
    edge.path.moveTo({b.maxX(), edge.y});
    edge.path.lineTo({b.x, edge.y});
    return edge;
  }
  size_t position = included.front();
  bool found = false;
  for (size_t i = 0; i < row->days.size(); ++i) {
    if (row->days[i].frame.contains(point)) {
      position = i;
      found = true;
      break;
    }
  }
  // A point in no cell counts as the first included day; a cell before or after the included days
  // moves to the nearest of them.
  if (!found || position < included.front()) position = included.front();
  if (position > included.back()) position = included.back();
  const CalendarDay& day = row->days[position];
  const PlaneRect& f = day.frame;
  const double y1 = day.yForDate(*date, offset);
  double current;
  // The edge starts at the cell's top and steps down on the day's right side. The last column has
  // no cell to its right, so it starts at y1; likewise the first column has no step on its left.
  if (position + 1 < row->days.size()) {
    edge.path.moveTo({b.maxX(), f.maxY()});
    appendRoundedStep(edge.path, f.maxX(), f.maxY(), y1);
  } else {
    edge.path.moveTo({b.maxX(), y1});
  }
  current = y1;
  if (position > 0) {
    appendRoundedStep(edge.path, f.x, current, f.y);
    current = f.y;
  }
  edge.path.lineTo({b.x, current});
  edge.y = y1;
  return edge;
}

// The step runs along the vertical x = c; seen from the edge's direction of travel
// (right to left) it enters from the right and leaves to the left.
void CalendarLayerGeometry::appendRoundedStep(VectorPath& path, double c, double a, double b) {
  if (a == b || !std::isfinite(a) || !std::isfinite(b)) return;
  const double d = std::fabs(a - b);
  const double toward = b > a ? 1 : -1;
  if (d >= 5) {
    // Two corners use at most d - 1 of the height, so a straight piece remains between them: d = 5
    // gives r = 2, d = 12 gives 5, and larger steps stay at 6.
    const double r = d > 12 ? 6 : std::floor((d - 1) / 2);
    path.lineTo({c + r, a});
    path.curveTo({c, a}, {c, a}, {c, a + r * toward});
    path.lineTo({c, b - r * toward});
    path.curveTo({c, b}, {c, b}, {c - r, b});
  } else {
    path.lineTo({c, a});
    path.lineTo({c, b});
  }
}

bool CalendarLayerGeometry::canTransposeDate(std::optional<double> from, std::optional<double> to) const {
  // Both must have a date or both lack one, because a dated line and a resting tab are drawn
  // differently.
  return !layout_.calendarMode() && from.has_value() == to.has_value();
}

std::optional<PlaneRect> CalendarLayerGeometry::dragInfoRect(double date) const {
  if (!std::isfinite(date)) return std::nullopt;
  if (layout_.calendarMode()) {
    const CalendarRow* row = rowContaining(date);
    if (!row) return std::nullopt;
    return PlaneRect{row->frame.x, row->frame.y, row->frame.width, row->dayRowHeight};
  }
  if (!layout_.timelineOriginDate()) return std::nullopt;
  // Diameter 8 puts the rectangle from 4 below the date's height to 4 above it; an odd diameter
  // sits half a unit lower.
  const double half = std::ceil(markDiameter_ / 2);
  return PlaneRect{0, layout_.timelineYForDate(date) - half, layout_.boundsWidth(), markDiameter_};
}

}  // namespace kavrell
