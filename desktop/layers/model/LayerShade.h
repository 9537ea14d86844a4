// LayerShade: one of the two shades over a layer view: a translucent region bounded by
// an edge path, standing at a date (none: at rest). The edge is kept as installed at an
// anchor point; moving the shade's position moves the whole edge, so a shade that can be
// transposed keeps its edge and only slides. The views paint it; hit tests and the
// region are computed here.
#pragma once

#include <optional>

#include "desktop/layers/model/ShadeLayerDelegate.h"
#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

class LayerShade {
 public:
  static constexpr double kTabHeight = 10;
  static constexpr double kTabWidth = 8;
  static constexpr double kTabCurveWidth = 12;
  static constexpr double kEdgeLineWidth = 2.5;

  explicit LayerShade(bool top) : top_(top) {}

  bool top() const { return top_; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool active() const { return active_; }
  void setActive(bool active) { active_ = active; }

  const ShadeDate& date() const { return date_; }
  void setDate(const ShadeDate& date) { date_ = date; }
  PlanePoint position() const { return position_; }
  void setPosition(PlanePoint position) { position_ = position; }

  bool hasEdge() const { return edge_.has_value(); }
  // Installs the edge as given for a shade standing at `at`.
  void anchorEdge(PlanePoint at, VectorPath edge);
  // Drops edge and date: the next placement builds the edge anew.
  void invalidateEdge();
  // The edge where it is drawn now (moved along with the position); empty without one.
  VectorPath edge() const;
  PlaneRect edgeBounds() const;
  // The edge closed along the shade's outer side of the bounds (the top for the top
  // shade): the area the shade covers.
  VectorPath region(const PlaneRect& bounds) const;
  bool containsPoint(PlanePoint point, const PlaneRect& bounds) const;

  // The rest edge with its grab tab at height y across the bounds: the top shade's tab
  // hangs down into the view left of the middle, the bottom shade's stands up right of it.
  static VectorPath tabPath(const PlaneRect& bounds, double y, bool top);

 private:
  bool top_;
  bool enabled_ = true;
  bool active_ = false;
  ShadeDate date_;
  PlanePoint position_;
  PlanePoint anchor_;
  std::optional<VectorPath> edge_;
};

// Whether the point lies inside the path (even-odd rule over its outline, curves and arcs
// flattened).
bool pathContainsPoint(const VectorPath& path, PlanePoint point);

}  // namespace kavrell
