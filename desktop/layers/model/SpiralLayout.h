// SpiralLayout: the rewind spiral's geometry as the spiral view shows it: where its
// window goes on the screen, the drawing sizes, how many marks fit on each ring, and the
// layer segments made from a fitted distribution. Unflipped coordinates (y up) within
// the view's bounds; the view flips them when it paints. A plain value; main thread.
#pragma once

#include <cstddef>
#include <vector>

#include "desktop/layers/model/LayerSegment.h"
#include "desktop/layers/model/SpiralLayerDistribution.h"

namespace kavrell {

class SpiralLayout {
 public:
  // A piece of the band: its layer segment and its index within that segment's pieces.
  struct PieceRef {
    size_t layer = 0;
    size_t piece = 0;
  };

  // The window's frame for a pointer at `pointer` on a screen whose visible frame is
  // `visibleFrame`: the largest disc touching one end of the screen, off the pointer.
  static PlaneRect frameForPoint(PlanePoint pointer, PlaneRect visibleFrame);
  // Point size of the date and time fields for a window of side `side`.
  static double fieldPointSize(double side);

  // Sizes the band and the marks for a window of side `side`.
  void setSizesForSide(double side);
  void setBounds(PlaneRect bounds) { bounds_ = bounds; }
  PlaneRect bounds() const { return bounds_; }
  PlanePoint centre() const;
  double outerRadius() const;

  double anchorAngle() const { return anchorAngle_; }
  void setAnchorAngle(double angle) { anchorAngle_ = angle; }
  double ringThickness() const { return ringThickness_; }
  double ringGap() const { return ringGap_; }
  double markLineThickness() const { return markLineThickness_; }
  double markWingLength() const { return markWingLength_; }
  double markDiameter() const { return markDiameter_; }
  void setSizes(double ringThickness, double ringGap, double markLineThickness, double markWingLength,
                double markDiameter);

  // How many marks fit on each of `rings` rings, outermost first.
  std::vector<unsigned> maximumLayersWithRings(size_t rings) const;
  void layoutSegmentsWithDistribution(SpiralLayerDistribution& distribution);
  // The same from positions already fitted (ascending, ring i holding (i, i+1]).
  void layoutSegments(const std::vector<WayBackLayerInfo>& layers, std::vector<double> positions, size_t rings);

  // The piece reached by walking from piece `from` towards the angle, at most one step
  // per piece, and whether the angle lies inside it. Between two pieces that do not meet
  // (a layer too short for a piece lies there) the walk takes the nearer of the two.
  struct Reach {
    size_t piece = 0;
    bool inside = false;
  };
  Reach walkToAngle(size_t from, double angle) const;
  void clear();

  const std::vector<LayerSegment>& layerSegments() const { return layerSegments_; }
  std::vector<LayerSegment>& layerSegments() { return layerSegments_; }
  // Every piece of every layer segment, oldest first.
  const std::vector<PieceRef>& spiralSegments() const { return spiralSegments_; }
  const SpiralSegment& piece(size_t index) const;
  const LayerSegment& layerOfPiece(size_t index) const { return layerSegments_[spiralSegments_[index].layer]; }
  // Index in spiralSegments of a layer segment's newest piece; none without pieces.
  std::optional<size_t> lastPieceOfLayer(size_t layer) const;

 private:
  void setLayerSegments(std::vector<LayerSegment> segments);
  VectorPath markPathAt(PlanePoint point, double angle) const;

  PlaneRect bounds_;
  double anchorAngle_ = 0;
  double ringThickness_ = 0;
  double ringGap_ = 0;
  double markLineThickness_ = 0;
  double markWingLength_ = 0;
  double markDiameter_ = 0;
  std::vector<LayerSegment> layerSegments_;
  std::vector<PieceRef> spiralSegments_;
  std::vector<size_t> firstPieceOfLayer_;
};

}  // namespace kavrell
