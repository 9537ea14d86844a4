// TimelineLayout: where each visible item's history line runs through the layer list's
// history area, and where its dot sits on the item. Lines are one spacing apart (at most
// 15 points), centred under each column of items that share a right edge; a line that
// would crowd its neighbour pushes the earlier ones back. Pure geometry, main thread or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

struct TimelinePlacement {
  std::string identifier;
  // The item's rectangle in the timeline view, inset by 5.5 on every side.
  PlaneRect itemRect;
  PlanePoint dotPoint;
  double historyCoord = 0;
};

class TimelineLayout {
 public:
  static constexpr double kItemInset = 5.5;
  static constexpr double kMaximumSpacing = 15;

  // The timelines in layout order (by the item's right edge, then its y) with their
  // history lines and dots; `items` carry the identifier and the inset item rectangle.
  static std::vector<TimelinePlacement> layout(std::vector<TimelinePlacement> items, const PlaneRect& history);
  static double spacing(double historyWidth, size_t count);
  static PlaneRect insetItemRect(const PlaneRect& itemRect);
};

// One layer-list row taken into the history: its row, layer and rectangle in the
// timeline view.
struct TimelineHistoryRow {
  int64_t row = 0;
  int64_t layer = 0;
  PlaneRect rect;
  bool operator==(const TimelineHistoryRow&) const = default;
};

class TimelineHistoryRows {
 public:
  struct Rows {
    // The list's visible rectangle and the rows it shows (first, length).
    PlaneRect visible;
    int64_t first = 0;
    int64_t length = 0;
  };
  // The rows in view (and the one above, when there is one), each with its layer and its
  // rectangle converted into the timeline view; the first two are always taken, later
  // ones only when their middle lies in view.
  template <class RectOfRow, class LayerOfRow, class Convert>
  static std::vector<TimelineHistoryRow> build(const Rows& rows, RectOfRow rectOfRow, LayerOfRow layerOfRow,
                                               Convert convert) {
    const int64_t start = rows.first > 0 ? rows.first - 1 : 0;
    const int64_t count = rows.first > 0 ? rows.length + 1 : rows.length;
    std::vector<TimelineHistoryRow> taken;
    taken.reserve(size_t(std::max<int64_t>(count, 0)));
    const double midX = rows.visible.x + rows.visible.width / 2;
    for (int64_t row = start; row < start + count; ++row) {
      const PlaneRect r = rectOfRow(row);
      if (taken.size() >= 2 && !rows.visible.contains({midX, r.y + r.height / 2})) continue;
      taken.push_back({row, layerOfRow(row), convert(r)});
    }
    return taken;
  }
};

}  // namespace kavrell
