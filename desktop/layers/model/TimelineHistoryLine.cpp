/*
 * Cuts one item's line into solid and dashed strokes and sets its marks in two passes over the
 * same rows, both from newest to oldest. The first pass carries the start and style of the open
 * stroke and emits it when existence flips. The second compares each layer with its two
 * neighbours.
 */
#include "desktop/layers/model/TimelineHistoryLine.h"

#include <algorithm>
#include <cmath>

namespace kavrell {

TimelineDrawing TimelineHistoryLine::draw(const std::vector<TimelineHistoryRow>& rows, double historyTop,
                                          double historyBottom, int64_t historyLastLayer, const Holds& exists,
                                          const Holds& member, int64_t firstExisting) {
  TimelineDrawing drawing;
  drawing.connectorDashed = !exists(historyLastLayer);
  if (rows.empty()) return drawing;
  drawing.drawsDot = true;
  auto middleY = [](const TimelineHistoryRow& row) { return std::floor(row.rect.y + row.rect.height / 2); };

  // Upward from the lower edge, newest row first.
  bool solid = exists(std::min(rows.back().layer + 1, historyLastLayer));
  double start = historyBottom;
  double previousY = historyBottom;
  double lastY = historyBottom;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const double y = middleY(*it);
    const bool e = exists(it->layer);
    if (e != solid) {
      // Solid strokes end at the middle of a row where the item exists, so the gap between rows is
      // dashed. With middles 70, 50, 30, 10 and only layer 3 missing, the dashed stroke runs from
      // 80 to 50.
      const double end = e ? y : previousY;
      drawing.segments.push_back({start, end, !solid});
      start = end;
      solid = e;
    }
    previousY = y;
    lastY = y;
  }
  const int64_t firstRowLayer = rows.front().layer;
  // An item older than the oldest row leaves through the top of the area; one that starts at that
  // row stops at its middle.
  if (firstExisting >= 0 && firstExisting < firstRowLayer) {
    drawing.segments.push_back({start, std::min(historyTop, lastY), !solid});
  } else if (firstExisting == firstRowLayer) {
    drawing.segments.push_back({start, lastY, !solid});
  }

  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const int64_t n = it->layer;
    const bool isMember = member(n);
    // The newest layer counts as continued, so it gets no newer-side half disc.
    const bool after = n == historyLastLayer || exists(n + 1);
    const bool here = exists(n);
    const bool before = exists(n - 1);
    if (!isMember && !(here && !after)) continue;
    const double y = middleY(*it);
    if (before && after) {
      drawing.markers.push_back({y, TimelineMarker::Shape::Circle});
      continue;
    }
    if (!before) drawing.markers.push_back({y, TimelineMarker::Shape::HalfDiscTowardOlder});
    if (!after) drawing.markers.push_back({y, TimelineMarker::Shape::HalfDiscTowardNewer});
  }
  return drawing;
}

}  // namespace kavrell
