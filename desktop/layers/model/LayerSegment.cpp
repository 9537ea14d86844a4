/*
 * Builds one layer's stretch of the spiral band and derives its start, length and colours. Pieces
 * are kept in clockwise order and end at the layer's mark; changes to them go through setSegments,
 * which keeps the start angle and arc in step. radius and flags are both read and updated while a
 * segment is built, so the order in which segments are cut matters.
 */
#include "desktop/layers/model/LayerSegment.h"

#include <algorithm>

#include "desktop/layers/model/SpiralAngles.h"

namespace kavrell {
namespace {

LayerTint blended(LayerTint from, LayerTint to, double fraction) {
  auto mix = [fraction](double a, double b) { return a + (b - a) * fraction; };
  // The result is opaque whatever the inputs' alpha; fraction is not clamped, so callers keep it
  // within 0 to 1.
  return {mix(from.red, to.red), mix(from.green, to.green), mix(from.blue, to.blue), 1};
}

LayerTint grey(double white) { return {white, white, white, 1}; }

}  // namespace

LayerSegment LayerSegment::segmentForLayer(const WayBackLayerInfo& layer, PlanePoint centre, double* radius,
                                           double thickness, double gap, double endAngle, double arc, bool jog,
                                           unsigned* flags) {
  LayerSegment segment;
  segment.layer_ = layer;
  segment.endAngle_ = endAngle;
  // Taken before a jog changes *radius, so the mark stays on the outer ring.
  segment.endPoint_ = PointAtDegrees(centre, endAngle, *radius);
  std::vector<SpiralSegment> pieces =
      SpiralSegment::cutArc(flags, jog ? unsigned(SpiralSegment::kExtendStart) : 0u, centre, *radius, thickness, endAngle, arc);
  if (jog) {
    // One ring further in: radius 100, thickness 10 and gap 2 give 88, which is left in *radius
    // for the next cut.
    const double inner = *radius - thickness - gap;
    // The jog ends where the cut pieces begin, or at the mark itself when there are none.
    const double jogEnd = pieces.empty() ? endAngle : pieces.front().startAngle;
    pieces.insert(pieces.begin(), SpiralSegment::jogAt(centre, *radius, inner, thickness, jogEnd));
    *radius = inner;
    *flags |= SpiralSegment::kExtendEnd;
  }
  segment.setSegments(std::move(pieces));
  return segment;
}

void LayerSegment::extendPastJog(PlanePoint centre, double thickness, double arc, unsigned* flags) {
  if (segments_.empty()) return;
  // A reference into segments_, so the new pieces are gathered in a separate vector and segments_
  // is replaced only at the end.
  const SpiralSegment& first = segments_.front();
  std::vector<SpiralSegment> pieces =
      SpiralSegment::cutArc(flags, 0, centre, first.startRadius, thickness, first.startAngle, arc);
  pieces.insert(pieces.end(), segments_.begin(), segments_.end());
  setSegments(std::move(pieces));
}

void LayerSegment::setSegments(std::vector<SpiralSegment> segments) {
  segments_ = std::move(segments);
  // Without pieces the stretch collapses onto its mark with arc 0, so endAngle_ must be set
  // beforehand.
  startAngle_ = segments_.empty() ? endAngle_ : segments_.front().startAngle;
  arc_ = 0;
  for (const SpiralSegment& piece : segments_) arc_ += piece.arc();
}

double LayerSegment::arcOfAngle(double angle, size_t piece) const {
  if (piece >= segments_.size()) return 0;
  // The rest of this piece plus all later ones: 10 degrees left, then pieces of 30 and 20, give
  // 60.
  double arc = DegreesAfter(angle, segments_[piece].endAngle);
  for (size_t k = piece + 1; k < segments_.size(); ++k) arc += segments_[k].arc();
  return arc;
}

bool LayerSegment::setShading(double shading) {
  if (shading == shading_) return false;
  shading_ = shading;
  return true;
}

LayerTint LayerSegment::fillColor() const {
  // The layer's colour goes 65 % of the way to grey, so a red of 1 becomes 0.5775; shading then
  // darkens that towards 0.167.
  const LayerTint base = blended(layerColor(), grey(0.35), 0.65);
  if (!(shading_ > 0)) return base;
  if (shading_ >= 1) return grey(0.167);
  return blended(base, grey(0.167), shading_);
}

LayerTint LayerSegment::tickColor() const {
  const LayerTint colour = layerColor();
  if (!(shading_ > 0)) return colour;
  if (shading_ >= 0.34) return grey(0);
  // Ticks darken three times as fast as the fill: shading 0.1 is already 30 % towards black. The
  // cap covers shadings between a third and 0.34.
  return blended(colour, grey(0), std::min(3 * shading_, 1.0));
}

}  // namespace kavrell
