// TimelineHistoryLine: what one item's timeline draws through the history rows, in the
// timeline view's coordinates (y growing downward, the newest row lowest): the connector
// from the dot to the history area's lower edge, the line segments (solid where the item
// exists in the row's layer, dashed where it does not) and the markers of the layers that
// captured it or where it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "desktop/layers/model/TimelineLayout.h"

namespace kavrell {

struct TimelineSegment {
  double fromY = 0;
  double toY = 0;
  bool dashed = false;
  bool operator==(const TimelineSegment&) const = default;
};

struct TimelineMarker {
  enum class Shape { Circle, HalfDiscTowardOlder, HalfDiscTowardNewer };
  double y = 0;
  Shape shape = Shape::Circle;
  bool operator==(const TimelineMarker&) const = default;
};

struct TimelineDrawing {
  // The connector is dashed when the item does not exist in the newest layer.
  bool connectorDashed = false;
  std::vector<TimelineSegment> segments;
  std::vector<TimelineMarker> markers;
  // False when there are no history rows: only the connector is drawn (no dot).
  bool drawsDot = false;
};

class TimelineHistoryLine {
 public:
  using Holds = std::function<bool(int64_t layer)>;

  // `rows` in list order (oldest first); `historyBottom` the history area's lower edge,
  // `historyTop` its upper one; `exists` and `member` answer the membership's existence
  // and capture sets; `firstExisting` the least layer the item exists in (-1: none).
  static TimelineDrawing draw(const std::vector<TimelineHistoryRow>& rows, double historyTop, double historyBottom,
                              int64_t historyLastLayer, const Holds& exists, const Holds& member,
                              int64_t firstExisting);
};

}  // namespace kavrell
