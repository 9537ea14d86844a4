// ShadeLayerDelegate: what a view that lists layers in time order (the layer list, the
// calendar) answers to the shades laid over it. Points are in the delegate's own
// coordinates, y growing downward; the shade host covers the delegate exactly, so its
// points are the same. A date of none means "at rest": the shade hides nothing.
#pragma once

#include <optional>

#include "desktop/layers/model/VectorPath.h"
#include "platform/PlistValue.h"

namespace kavrell {

using ShadeDate = std::optional<PlistDate>;

class ShadeLayerDelegate {
 public:
  virtual ~ShadeLayerDelegate() = default;

  // Where the shade's edge passes for the date; none gives the rest position (the top
  // of the area for the top shade, its bottom for the bottom shade).
  virtual PlanePoint pointForDate(const ShadeDate& date, bool topShade) = 0;
  // The date a shade dragged to the point would stand at.
  virtual ShadeDate dateForPoint(PlanePoint point, bool topShade) = 0;
  // The shade's edge, running from the right side of the view to the left; for no date
  // the rest tab at the point's y.
  virtual VectorPath edgeForDate(const ShadeDate& date, PlanePoint relativeTo, bool topShade, bool dragging) = 0;
  // The furthest date the shade may be dragged to.
  virtual ShadeDate limitDateForTopShade(bool topShade) = 0;
  // Where the other shade (otherIsTop) must stand when the dragged one stands at the
  // date; the date of the layer that stays visible beside the dragged shade goes to
  // unshadedDate.
  virtual ShadeDate oppositionDate(const ShadeDate& date, bool otherIsTop, ShadeDate* unshadedDate) = 0;
  // Whether the shade may keep its edge and only move between the two dates.
  virtual bool canTransposeDate(const ShadeDate& /*from*/, const ShadeDate& /*to*/) { return false; }
  // During a drag, the date of the layer the drag leaves visible; none when it ends.
  virtual void dragRevealsDate(const ShadeDate& /*date*/) {}
};

// Dates compared as the shades compare them: -1, 0 or 1, and 0 when either is missing
// (a shade at rest is never "before" or "after" anything).
inline int compareShadeDates(const ShadeDate& a, const ShadeDate& b) {
  if (!a || !b) return 0;
  if (*a < *b) return -1;
  return *a > *b ? 1 : 0;
}

}  // namespace kavrell
