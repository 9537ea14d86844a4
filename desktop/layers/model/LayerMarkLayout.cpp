/*
 * Places one mark per date, then shifts the rings of marks that overlap. The calendar or the
 * timeline pass sets frames and line widths and hands the marks to scatterRuns in geometry order,
 * since only neighbours in that order are compared. With neither calendar mode nor a timeline
 * origin, the marks keep zero frames and stay unplaced. The passes hold pointers into marks_, so
 * it must not grow while they run.
 */
#include "desktop/layers/model/LayerMarkLayout.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kavrell {

namespace {

// Frames meet when they overlap with some area, as rectangles do on screen; empty
// frames (unplaced marks) never meet.
bool framesMeet(const PlaneRect& a, const PlaneRect& b) {
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
  return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY();
}

}  // namespace

VectorPath LayerMark::path() const { return LayerMarkLayout::pathInRect(frame, lineWidth, centerOffset); }

LayerMarkLayout LayerMarkLayout::make(const CalendarTimeLayout& layout, const std::vector<double>& dates) {
  LayerMarkLayout marks;
  marks.marks_.reserve(dates.size());
  for (double date : dates) marks.marks_.push_back({date, {}, 3, 0, false});
  if (marks.marks_.empty()) return marks;
  if (layout.calendarMode())
    marks.layoutCalendar(layout);
  else if (layout.timelineOriginDate())
    marks.layoutTimeline(layout);
  return marks;
}

std::optional<PlaneRect> LayerMarkLayout::rectOfMarkWithDate(double date) const {
  // Dates are compared exactly and the first match wins; an unplaced mark answers its zero frame,
  // not nullopt.
  for (const LayerMark& mark : marks_)
    if (mark.date == date) return mark.frame;
  return std::nullopt;
}

PlaneRect LayerMarkLayout::timelineMarkViewRect(double width, double height) {
  const double left = std::floor(0.4 * width);
  return {left, 0, width - left, height};
}

PlaneRect LayerMarkLayout::frameInRect(PlaneRect rect, double y, double diameter) {
  // The top is rounded down and the height up, so frames lie on whole units vertically.
  const float top = std::floor(float(y) - float(diameter) / 2);
  const float height = std::ceil(float(diameter));
  return {rect.x, double(top), rect.width, double(height)};
}

VectorPath LayerMarkLayout::pathInRect(PlaneRect rect, double lineWidth, double centerOffset) {
  VectorPath path;
  const PlaneRect inner{rect.x + lineWidth / 2, rect.y + lineWidth / 2, rect.width - lineWidth,
                        rect.height - lineWidth};
  const double e = inner.height;
  if (!(e > 0) || !(inner.width > 0)) return path;
  const double radius = e / 2;
  const PlanePoint centre{inner.x + inner.width / 2 + centerOffset, inner.y + radius};
  path.moveTo({centre.x + radius, centre.y});
  path.arcAround(centre, radius, 0, 2 * std::numbers::pi, false);
  path.close();
  path.moveTo({inner.x, centre.y});
  path.lineTo({centre.x - radius, centre.y});
  path.moveTo({centre.x + radius, centre.y});
  path.lineTo({inner.maxX(), centre.y});
  return path;
}

void LayerMarkLayout::layoutTimeline(const CalendarTimeLayout& layout) {
  const double width = layout.boundsWidth();
  // A width of 40 gives diameter 6 and line width 1.5; a width of 110 gives 10 and 2.5.
  markDiameter_ = std::floor((width - 40) / 70 * 4 + 6);
  const PlaneRect area = timelineMarkViewRect(width, layout.boundsHeight());
  std::vector<LayerMark*> ordered;
  for (LayerMark& mark : marks_) {
    mark.frame = frameInRect(area, layout.timelineYForDate(mark.date), markDiameter_);
    mark.lineWidth = std::floor(markDiameter_ / 2) / 2;
    mark.centerOffset = 0;
    mark.placed = std::isfinite(mark.frame.y);
    ordered.push_back(&mark);
  }
  scatterRuns(ordered);
}

void LayerMarkLayout::layoutCalendar(const CalendarTimeLayout& layout) {
  const auto& rows = layout.rows();
  if (rows.empty() || rows.front().days.empty()) return;
  // The first cell's width sets the size of all marks: 17 gives a = 0, so diameter 6 and line
  // width 1.5.
  const double a = (rows.front().days.front().frame.width - 17) / 69;
  markDiameter_ = std::ceil(18 * a + 6);
  const double lineWidth = std::floor(11 * a + 3) / 2;
  for (const CalendarRow& row : rows) {
    // Each row searches again from its own start, so when a week is shown in two rows, the marks
    // skipped in one for lying out of month are found in the other. This needs marks_ sorted by
    // date.
    auto cursor = std::partition_point(marks_.begin(), marks_.end(),
                                       [&](const LayerMark& mark) { return mark.date < row.span.start; });
    for (const CalendarDay& day : row.days) {
      if (!day.inMonth) continue;
      const double s = day.span.start, length = day.span.length;
      const PlaneRect& f = day.frame;
      for (; cursor != marks_.end(); ++cursor) {
        if (cursor->date < s) continue;
        const double t = cursor->date - s;
        if (t >= length) break;
        // A day starts at the cell's maxY and later times move towards f.y. Dividing by the day's
        // own length keeps 23 and 25 hour days within the cell.
        cursor->frame = frameInRect(f, f.y + f.height - t / length * f.height, markDiameter_);
        cursor->lineWidth = lineWidth;
        cursor->placed = true;
      }
    }
  }
  std::vector<LayerMark*> ordered;
  for (LayerMark& mark : marks_) ordered.push_back(&mark);
  // Brings the marks of a column together, larger y first, so that overlapping frames become
  // neighbours; equal frames keep their date order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const LayerMark* l, const LayerMark* r) {
    if (l->frame.x != r->frame.x) return l->frame.x < r->frame.x;
    return l->frame.y > r->frame.y;
  });
  for (LayerMark* mark : ordered) mark->centerOffset = 0;
  scatterRuns(ordered);
}

void LayerMarkLayout::scatterRuns(const std::vector<LayerMark*>& ordered) {
  size_t runStart = 0;
  bool open = false;
  auto scatter = [&](size_t end) {
    std::vector<LayerMark*> run(ordered.begin() + long(runStart), ordered.begin() + long(end));
    scatterCenters(run);
    open = false;
  };
  for (size_t i = 1; i < ordered.size(); ++i) {
    // A run is a chain of meeting neighbours; its first and last marks need not meet each other.
    if (framesMeet(ordered[i]->frame, ordered[i - 1]->frame)) {
      if (!open) runStart = i - 1;
      open = true;
    } else if (open) {
      scatter(i);
    }
  }
  // A run that reaches the last mark has no later gap to close it.
  if (open) scatter(ordered.size());
}

void LayerMarkLayout::scatterCenters(std::vector<LayerMark*>& run) {
  if (run.empty()) return;
  const LayerMark& first = *run.front();
  const double d = first.diameter();
  if (!(d > 0)) return;
  const double perLine = std::floor((first.frame.width - 2 * first.lineWidth) / d);
  // At least two go on a line however narrow the frame, which also keeps the group size below from
  // reaching zero.
  const size_t p = std::isfinite(perLine) && perLine > 2 ? size_t(perLine) : 2;
  size_t at = 0;
  while (at < run.size()) {
    const size_t left = run.size() - at;
    // With p + 1 left, a full line would leave one mark alone at the end, so this group takes one
    // fewer: for p = 3, seven marks go as 3, 2, 2.
    const size_t group = left <= p ? left : left == p + 1 ? p - 1 : p;
    double offset = -double(group - 1) * d / 2;
    for (size_t i = 0; i < group; ++i, offset += d) run[at + i]->centerOffset = offset;
    at += group;
  }
}

}  // namespace kavrell
