// LayerSegment: one layer's stretch of the rewind spiral's band, from the next older
// layer's mark clockwise to its own mark: its pieces (a jog, when present, first), the
// mark, its colours and its shading. Neighbours are found through the owning
// SpiralLayout by index. A plain value.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "desktop/browser/model/LayerRowItem.h"
#include "desktop/layers/model/SpiralSegment.h"
#include "desktop/layers/model/WayBackLayerInfo.h"

namespace kavrell {

class LayerSegment {
 public:
  static LayerSegment segmentForLayer(const WayBackLayerInfo& layer, PlanePoint centre, double* radius,
                                      double thickness, double gap, double endAngle, double arc, bool jog,
                                      unsigned* flags);

  // Continues the band past the jog on the inner ring, ending where the jog ends.
  void extendPastJog(PlanePoint centre, double thickness, double arc, unsigned* flags);
  void setSegments(std::vector<SpiralSegment> segments);
  // Degrees from the angle (within piece `piece`) clockwise to the layer's mark.
  double arcOfAngle(double angle, size_t piece) const;

  const WayBackLayerInfo& layer() const { return layer_; }
  const std::vector<SpiralSegment>& segments() const { return segments_; }
  double startAngle() const { return startAngle_; }
  double endAngle() const { return endAngle_; }
  double arc() const { return arc_; }
  PlanePoint endPoint() const { return endPoint_; }
  double shading() const { return shading_; }
  // Whether the value changed (the view then redraws the segment).
  bool setShading(double shading);

  const VectorPath& layerMarkPath() const { return markPath_; }
  void setLayerMarkPath(VectorPath path) { markPath_ = std::move(path); }

  LayerTint layerColor() const { return layer_.color(); }
  LayerTint fillColor() const;
  LayerTint tickColor() const;

 private:
  WayBackLayerInfo layer_;
  std::vector<SpiralSegment> segments_;
  double startAngle_ = 0;
  double endAngle_ = 0;
  double arc_ = 0;
  PlanePoint endPoint_;
  double shading_ = 0;
  VectorPath markPath_;
};

}  // namespace kavrell
