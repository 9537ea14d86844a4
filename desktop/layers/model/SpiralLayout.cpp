/*
 * Places a round window on the screen, scales the drawing sizes to it and turns fitted layer
 * positions into a band that winds inward from the newest layer. Bounds, sizes and anchor angle
 * are plain stored inputs: they must be set before capacities are asked for or layers laid out,
 * and changing them later moves nothing already built. The layer segments are then flattened into
 * a list of pieces, oldest first, which the angle walk steps along.
 */
#include "desktop/layers/model/SpiralLayout.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>

#include "desktop/layers/model/SpiralAngles.h"

namespace kavrell {
namespace {

double roundHalfAway(double value) { return std::round(value); }

// Unlike NormalizeDegrees, folds any finite angle into (-180, 180].
double wrapDegrees(double a) {
  if (!std::isfinite(a)) return a;
  // fmod leaves a value between -360 and 360, so one turn either way is enough: -540 becomes -180,
  // then 180.
  double w = std::fmod(a, 360.0);
  if (w > 180) w -= 360;
  if (w <= -180) w += 360;
  return w;
}

double distance(PlanePoint a, PlanePoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

PlanePoint swapped(PlanePoint p) { return {p.y, p.x}; }
PlaneRect swapped(PlaneRect r) { return {r.y, r.x, r.height, r.width}; }

}  // namespace

// Works with the long side along x, swapping the axes of a tall screen on the way in and out. The
// disc starts at the end away from the pointer; it shrinks if that is still too near, otherwise it
// slides along x.
PlaneRect SpiralLayout::frameForPoint(PlanePoint pointer, PlaneRect visibleFrame) {
  const bool tall = visibleFrame.height > visibleFrame.width;
  PlanePoint p = tall ? swapped(pointer) : pointer;
  PlaneRect v = tall ? swapped(visibleFrame) : visibleFrame;
  double radius = std::min(v.width, v.height) / 2;
  const double cy = v.y + v.height / 2;
  const double cx = v.x + v.width / 2;
  const double leftX = v.x + radius;
  const double rightX = v.x + v.width - radius;
  const bool pointerRight = p.x > cx;
  PlanePoint centre{pointerRight ? leftX : rightX, cy};
  if (distance(centre, p) < radius / 2) {
    const double step = pointerRight ? -2 : 2;
    const double yStep = p.y > cy ? -2 : 2;
    double threshold = radius / 2;
    // Centre and radius change by 2 together, so the disc keeps touching its end. For the pointer
    // (560, 520) in an 1100 by 1000 frame, 50 steps bring the centre from (500, 500) to (400,
    // 400), where distance and threshold are both 200.
    while (distance(centre, p) < threshold && radius > 2) {
      centre.x += step;
      centre.y += yStep;
      radius -= 2;
      threshold -= 1;
    }
  } else {
    double x = p.x;
    const bool inside = p.x >= v.x + 8 && p.x <= v.maxX() - 8 && p.y >= v.y + 8 && p.y <= v.maxY() - 8;
    if (inside) {
      // Puts the pointer on a circle of radius - 8 about the centre: at (1500, 500) with radius
      // 500 the root is 492 and x becomes 1008.
      const double root = std::sqrt(std::max(0.0, (radius - 8) * (radius - 8) - (p.y - cy) * (p.y - cy)));
      x = pointerRight ? p.x - root : p.x + root;
    }
    centre.x = x < leftX ? leftX : std::min(x, rightX);
  }
  const double r = std::floor(std::max(0.0, radius));
  PlaneRect frame{roundHalfAway(centre.x) - r, roundHalfAway(centre.y) - r, 2 * r, 2 * r};
  return tall ? swapped(frame) : frame;
}

double SpiralLayout::fieldPointSize(double side) {
  const double s = side / 1500 * 32;
  // Below 10 the size goes in half points: a side of 300 gives 6.4, rounded to 6.5.
  return s >= 10 ? roundHalfAway(s) : roundHalfAway(2 * s) / 2;
}

void SpiralLayout::setSizesForSide(double side) {
  // Line thickness and mark diameter are rounded as halves and then doubled, which keeps them
  // even.
  setSizes(roundHalfAway(side / 1500 * 50), roundHalfAway(side / 1500 * 36), 2 * roundHalfAway(side / 3000 * 10),
           roundHalfAway(side / 1500 * 6), 2 * roundHalfAway(side / 3000 * 34));
}

void SpiralLayout::setSizes(double ringThickness, double ringGap, double markLineThickness, double markWingLength,
                            double markDiameter) {
  ringThickness_ = ringThickness;
  ringGap_ = ringGap;
  markLineThickness_ = markLineThickness;
  markWingLength_ = markWingLength;
  markDiameter_ = markDiameter;
}

PlanePoint SpiralLayout::centre() const {
  return {std::floor(bounds_.x + bounds_.width / 2), std::floor(bounds_.y + bounds_.height / 2)};
}

double SpiralLayout::outerRadius() const {
  // At side 1500 this is 750 - (25 + 10 + 1 + 6) - 8 = 700, which leaves room for the mark wings
  // outside the band.
  return std::floor(bounds_.width / 2 - (ringThickness_ / 2 + markLineThickness_ + 1 + markWingLength_) - 8);
}

std::vector<unsigned> SpiralLayout::maximumLayersWithRings(size_t rings) const {
  std::vector<unsigned> maximums;
  double radius = outerRadius();
  for (size_t ring = 0; ring < rings; ++ring) {
    // The angle one mark takes up at this radius: about 2.78 degrees on the outer ring at side
    // 1500, so 345 degrees hold 123 marks.
    const double markAngle = DegreesFromRadians(markDiameter_ / radius);
    const double fit = radius > 0 && markAngle > 0 ? std::floor(345 / markAngle) : 0;
    maximums.push_back(std::isfinite(fit) ? unsigned(std::clamp(fit, 0.0, 1e6)) : 0);
    radius -= ringThickness_ + ringGap_;
  }
  return maximums;
}

const SpiralSegment& SpiralLayout::piece(size_t index) const {
  const PieceRef& ref = spiralSegments_[index];
  return layerSegments_[ref.layer].segments()[ref.piece];
}

std::optional<size_t> SpiralLayout::lastPieceOfLayer(size_t layer) const {
  // A layer without pieces has the same first index as the next layer, so it must be turned away
  // before the subtraction.
  if (layer >= layerSegments_.size() || layerSegments_[layer].segments().empty()) return std::nullopt;
  return firstPieceOfLayer_[layer] + layerSegments_[layer].segments().size() - 1;
}

void SpiralLayout::clear() {
  layerSegments_.clear();
  spiralSegments_.clear();
  firstPieceOfLayer_.clear();
}

void SpiralLayout::layoutSegmentsWithDistribution(SpiralLayerDistribution& distribution) {
  clear();
  if (!distribution.usable()) return;
  layoutSegments(distribution.layers(), distribution.positions(), distribution.rings());
}

SpiralLayout::Reach SpiralLayout::walkToAngle(size_t from, double angle) const {
  const size_t count = spiralSegments_.size();
  if (count == 0) return {};
  size_t index = std::min(from, count - 1);
  int lastStep = 0;
  for (size_t steps = 0; steps <= count; ++steps) {
    const int order = piece(index).orderOfAngle(angle);
    if (order == 0) return {index, true};
    const int step = order < 0 ? -1 : 1;
    if ((step < 0 && index == 0) || (step > 0 && index + 1 == count)) return {index, false};
    // Turning straight back means the angle lies in a gap between two neighbours; without this
    // stop the walk would swing between them until the step limit.
    if (lastStep == -step) {
      const size_t older = step > 0 ? index : index - 1;
      const double toOlder = std::abs(DegreesDifference(angle, piece(older).endAngle));
      const double toNewer = std::abs(DegreesDifference(angle, piece(older + 1).startAngle));
      return {toOlder <= toNewer ? older : older + 1, false};
    }
    index = step > 0 ? index + 1 : index - 1;
    lastStep = step;
  }
  return {index, false};
}

// Goes over the rings twice, outermost first: the first pass moves marks away from the ring ends,
// the second makes the segments from the newest layer to the oldest, handing radius, flags and
// carry inward.
void SpiralLayout::layoutSegments(const std::vector<WayBackLayerInfo>& layers, std::vector<double> positions,
                                  size_t rings) {
  clear();
  const size_t count = std::min(layers.size(), positions.size());
  if (count == 0 || rings == 0) return;
  const PlanePoint middle = centre();
  std::deque<LayerSegment> made;
  for (int pass = 0; pass < 2; ++pass) {
    double radius = outerRadius();
    double anchor = anchorAngle_;
    unsigned flags = SpiralSegment::kRoundEnd;
    double carry = 0;
    size_t end = count;
    for (size_t r = rings; r-- > 0;) {
      size_t start = end;
      while (start > 0 && (r == 0 || positions[start - 1] > double(r))) --start;
      const size_t ringCount = end - start;
      if (ringCount == 0) continue;
      const double jog = SpiralSegment::jogAngleAt(radius, radius - ringThickness_ - ringGap_, ringThickness_);
      // The ring stops short of a full turn by the jog and a third more. With the anchor at 90 and
      // a jog of 30, it ends at 50, spans 320 and anchors the next ring at 80.
      const double ringEnd = wrapDegrees(anchor - (jog / 3 + jog));
      const double span = DegreesAfter(ringEnd, anchor);
      auto angleOf = [&](double q) { return wrapDegrees(ringEnd - (q - double(r)) * span); };
      if (pass == 0) {
        const double m = DegreesFromRadians(markDiameter_ / radius) / span;
        const double first = positions[start];
        const double last = positions[end - 1];
        // A newest mark within m of the ring's top snaps to it, and an oldest mark nearer than m
        // to the bottom moves up. With r = 1 and m = 0.1, positions 1.05, 1.5, 1.95 become 1.1,
        // 1.55, 2.
        const double newLast = last < double(r) + 1 - m ? last : double(r) + 1;
        const double newFirst = std::min(std::max(double(r) + m, first), newLast);
        if (std::isfinite(m) && (newLast != last || newFirst != first)) {
          if (ringCount == 1) {
            positions[start] = newLast;
          } else {
            for (size_t k = start; k < end; ++k) {
              const double t = last > first ? (positions[k] - first) / (last - first)
                                            : double(k - start) / double(ringCount - 1);
              positions[k] = newFirst + t * (newLast - newFirst);
            }
          }
        }
      } else {
        // The front segment is the oldest made so far and ends in the last jog; it is continued
        // along this ring towards the next mark.
        if (carry != 0 && !made.empty()) {
          made.front().extendPastJog(middle, ringThickness_, carry * span, &flags);
          carry = 0;
        }
        for (size_t k = ringCount; k >= 1; --k) {
          const size_t index = start + k - 1;
          const double theta = angleOf(positions[index]);
          double arc = 0;
          bool withJog = false;
          if (k > 1) {
            arc = DegreesAfter(angleOf(positions[index - 1]), theta);
          } else if (start > 0) {
            arc = DegreesAfter(ringEnd, theta);
            flags |= SpiralSegment::kExtendStart;
            withJog = true;
            // The share of a ring between the jog and the next older mark. It waits for the next
            // ring, whose span turns it into degrees; under half a degree it is dropped.
            const double gap = double(r) - positions[start - 1];
            carry = span * gap < 0.5 ? 0 : gap;
          } else {
            // The oldest layer has no older mark to reach back to, so its tail runs half a jog
            // past the ring end, at most 60 degrees.
            arc = std::min(60.0, DegreesAfter(wrapDegrees(ringEnd + jog / 2), theta));
            flags = (flags & ~unsigned(SpiralSegment::kRoundStart | SpiralSegment::kExtendStart)) |
                    SpiralSegment::kRoundStart;
          }
          // Marks are visited newest first, so pushing at the front leaves each segment at its
          // layer's index.
          made.push_front(LayerSegment::segmentForLayer(layers[index], middle, &radius, ringThickness_, ringGap_,
                                                        theta, arc, withJog, &flags));
        }
      }
      anchor = wrapDegrees(ringEnd + jog);
      end = start;
    }
  }
  setLayerSegments({made.begin(), made.end()});
}

void SpiralLayout::setLayerSegments(std::vector<LayerSegment> segments) {
  layerSegments_ = std::move(segments);
  spiralSegments_.clear();
  firstPieceOfLayer_.clear();
  for (size_t layer = 0; layer < layerSegments_.size(); ++layer) {
    LayerSegment& segment = layerSegments_[layer];
    segment.setLayerMarkPath(markPathAt(segment.endPoint(), segment.endAngle()));
    firstPieceOfLayer_.push_back(spiralSegments_.size());
    for (size_t piece = 0; piece < segment.segments().size(); ++piece) spiralSegments_.push_back({layer, piece});
  }
}

// A ring across the band with a wing on either side, lying along the radius.
VectorPath SpiralLayout::markPathAt(PlanePoint point, double angle) const {
  const double ringRadius = markDiameter_ / 2;
  const double reach = std::ceil(ringThickness_ / 2 + markLineThickness_ + markWingLength_);
  VectorPath path;
  path.arcAround(point, ringRadius, 0, 2 * std::numbers::pi, false);
  path.close();
  for (double side : {1.0, -1.0}) {
    path.moveTo(PointAtDegrees(point, angle, side * ringRadius));
    path.lineTo(PointAtDegrees(point, angle, side * std::max(reach, ringRadius)));
  }
  return path;
}

}  // namespace kavrell
