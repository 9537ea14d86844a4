/*
 * Places one vertical line per item from left to right, column by column, after sorting by right
 * edge. Two running values steer it: the last line's position, and the position it would have if
 * all lines so far were packed from the left edge.
 */
#include "desktop/layers/model/TimelineLayout.h"

#include <algorithm>
#include <cmath>

namespace kavrell {

double TimelineLayout::spacing(double historyWidth, size_t count) {
  if (count == 0) return kMaximumSpacing;
  // Width 100 with 20 lines gives floor(4.25) = 4. A width under 15 gives a negative spacing.
  return std::min(std::floor((historyWidth - 15) / double(count)), kMaximumSpacing);
}

PlaneRect TimelineLayout::insetItemRect(const PlaneRect& r) {
  return {r.x + kItemInset, r.y + kItemInset, r.width - 2 * kItemInset, r.height - 2 * kItemInset};
}

std::vector<TimelinePlacement> TimelineLayout::layout(std::vector<TimelinePlacement> items, const PlaneRect& history) {
  const size_t n = items.size();
  if (n == 0) return items;
  const double s = spacing(history.width, n);
  const double limit = history.x + history.width - s;
  const double half = s / 2;
  std::stable_sort(items.begin(), items.end(), [](const TimelinePlacement& a, const TimelinePlacement& b) {
    if (a.itemRect.maxX() != b.itemRect.maxX()) return a.itemRect.maxX() < b.itemRect.maxX();
    return a.itemRect.y < b.itemRect.y;
  });
  double prev = history.x;
  double floorX = history.x;
  size_t m = 0;
  while (m < n) {
    // One column: the items that share the first one's right edge.
    const double right = items[m].itemRect.maxX();
    size_t end = m;
    double unionMinX = items[m].itemRect.x, unionMaxX = items[m].itemRect.maxX();
    while (end < n && items[end].itemRect.maxX() == right) {
      unionMinX = std::min(unionMinX, items[end].itemRect.x);
      unionMaxX = std::max(unionMaxX, items[end].itemRect.maxX());
      ++end;
    }
    const double g = double(end - m);
    for (size_t k = 0; m < end; ++m, ++k) {
      // Three items centred on 250 with spacing 15 land on 235, 250 and 265.
      const double ideal = unionMinX + (unionMaxX - unionMinX) / 2 - (g - 1) * half + double(k) * s;
      double x = 0;
      if (ideal >= prev + s) {
        x = ideal;
      } else if (floorX < prev) {
        // Half a spacing is taken from the earlier lines: with the last at 250 and an ideal of
        // 260, it moves to 242.5 and the new line gets 257.5. The loop goes on leftward until a
        // line already has room.
        const double b = std::max(floorX, prev < limit ? prev - half : prev - s);
        double running = b;
        for (size_t p = m; p-- > 0;) {
          if (items[p].historyCoord < running) break;
          items[p].historyCoord = running;
          running -= s;
        }
        x = b + s;
      } else {
        x = prev + s;
      }
      TimelinePlacement& t = items[m];
      t.historyCoord = x;
      // The dot is set once from the first position, so a later push leaves it alone.
      t.dotPoint = {std::clamp(x, t.itemRect.x, std::max(t.itemRect.x, t.itemRect.maxX())),
                    t.itemRect.y + t.itemRect.height / 2};
      floorX += s;
      prev = x;
    }
  }
  return items;
}

}  // namespace kavrell
