/*
 * Two independent calculations over plain values. One scans the row dates once to find the first
 * and last dated rows of a span, then fills in the positions between them. The other unites two
 * mark rectangles, pads and clips the result, and compares it with the visible area to get a new
 * scroll offset or none.
 */
#include "desktop/layers/model/CalendarLayerSpan.h"

#include <algorithm>

namespace kavrell {

std::vector<size_t> CalendarLayerSpan::itemsAfter(const std::vector<std::optional<double>>& dates,
                                                  std::optional<double> after, std::optional<double> before) {
  std::vector<size_t> positions;
  if (!after) {
    for (size_t i = 0; i < dates.size(); ++i)
      if (dates[i]) positions.push_back(i);
    return positions;
  }
  std::optional<size_t> start;
  std::optional<size_t> last;
  // The scan stops at the first date past the end, so it relies on dates that ascend. For {10,
  // none, 20, 20, none, 30, 40} and [15, 30) the run starts at 2, grows to 3 and ends at 30; the
  // undated row 4 trails the last match and stays out.
  for (size_t i = 0; i < dates.size(); ++i) {
    if (!dates[i]) continue;
    const double date = *dates[i];
    if (!start) {
      if (date < *after) continue;
      if (before && date >= *before) break;
      start = last = i;
      continue;
    }
    if (before && date >= *before) break;
    last = i;
  }
  if (start)
    for (size_t i = *start; i <= *last; ++i) positions.push_back(i);
  return positions;
}

namespace {

PlaneRect unite(PlaneRect a, PlaneRect b) {
  const double x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.maxX(), b.maxX()) - x, std::max(a.maxY(), b.maxY()) - y};
}

PlaneRect intersect(PlaneRect a, PlaneRect b) {
  const double x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  const double right = std::min(a.maxX(), b.maxX()), top = std::min(a.maxY(), b.maxY());
  if (right <= x || top <= y) return {};
  return {x, y, right - x, top - y};
}

bool containsRect(PlaneRect outer, PlaneRect inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() && inner.maxY() <= outer.maxY();
}

}  // namespace

std::optional<double> CalendarLayerSpan::scrollTarget(PlaneRect r1, PlaneRect r2, PlaneRect bounds,
                                                      PlaneRect visible) {
  if (!(r1.height != 0) || !(r2.height != 0)) return std::nullopt;
  PlaneRect u = unite(r1, r2);
  u.y -= 10;
  u.height += 20;
  u = intersect(u, bounds);
  if (u.height <= 0 || containsRect(visible, u)) return std::nullopt;
  double y = u.y;
  // Moves as little as possible: a target 890 to 916 over a view of 500 to 800 gives 916 - 300 =
  // 616. One that starts lower, or is taller than the view, aligns its low edge instead.
  if (u.height <= visible.height && u.y >= visible.y) y = u.y + u.height - visible.height;
  if (y == visible.y) return std::nullopt;
  return y;
}

}  // namespace kavrell
