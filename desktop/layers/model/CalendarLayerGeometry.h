// CalendarLayerGeometry: turns layer dates into points of the calendar or the timeline
// and back, and draws a shade's edge: a straight line on the timeline, a staircase
// through the week row in the calendar (the days right of the date's day on the newer
// side, the days left of it on the older side, the date's own day cut at its time).
//
// A view over a CalendarTimeLayout and the current mark diameter; it holds references
// to both, which must outlive it (made per call by the calendar view). Main thread only.
#pragma once

#include <optional>

#include "desktop/layers/model/CalendarTimeLayout.h"
#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

// A shade's edge: a path, or, without a date, the shade's resting tab at a height.
struct ShadeEdge {
  VectorPath path;
  bool restTab = false;
  double y = 0;
};

class CalendarLayerGeometry {
 public:
  CalendarLayerGeometry(const CalendarTimeLayout& layout, double markDiameter)
      : layout_(layout), markDiameter_(markDiameter) {}

  // Where a shade edge at that date lies; without a date, or for a date in no row, the
  // top edge of the view for the top shade and the bottom edge for the bottom shade.
  PlanePoint pointForDate(std::optional<double> date, bool topShade) const;
  // The date at a point; none off every row of the calendar.
  std::optional<double> dateForPoint(PlanePoint point) const;
  ShadeEdge edgeForDate(std::optional<double> date, PlanePoint point, bool topShade, bool dragging) const;
  // Whether an edge drawn for one date may be moved to another: only on the timeline,
  // where every edge is the same line.
  bool canTransposeDate(std::optional<double> from, std::optional<double> to) const;
  // Where the popover showing a dragged date points to; none when the date is in no row.
  std::optional<PlaneRect> dragInfoRect(double date) const;

  // A vertical step from height a to b along x = c, with rounded corners when long enough.
  static void appendRoundedStep(VectorPath& path, double c, double a, double b);

 private:
  PlaneRect bounds() const { return {0, 0, layout_.boundsWidth(), layout_.boundsHeight()}; }
  const CalendarRow* rowContaining(double date) const;
  const CalendarRow* rowAtHeight(double y) const;

  const CalendarTimeLayout& layout_;
  double markDiameter_;
};

}  // namespace kavrell
