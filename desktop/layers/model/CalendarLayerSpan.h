// CalendarLayerSpan: which layer rows the calendar sidebar works with: the rows dated in
// a span (for the marks and for the week rows made taller), and where the calendar
// scrolls to keep the selected layers' marks in view.
//
// Pure functions over values; main thread or any.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

class CalendarLayerSpan {
 public:
  // The rows (by their dates, in list order; none for a row without a date) in
  // [after, before): from the first dated at or after `after` through the last dated
  // before `before`, undated rows inside included. With no `after`: every dated row.
  // Answers positions into `dates`.
  static std::vector<size_t> itemsAfter(const std::vector<std::optional<double>>& dates, std::optional<double> after,
                                        std::optional<double> before);

  // The new bottom of the visible area (view coordinates, y upward) that brings the
  // marks r1 and r2 into view with 10 points to spare; none when it need not move or
  // either mark has no height.
  static std::optional<double> scrollTarget(PlaneRect r1, PlaneRect r2, PlaneRect bounds, PlaneRect visible);
};

}  // namespace kavrell
