/*
 * Builds the closed outlines the spiral band is drawn from: ring arcs with optional round or
 * lengthened ends, and S-shaped jogs between two rings. A long arc is cut from its newer end
 * backwards, and the flags travel through the caller's pointer, so an end cap is used up by the
 * first piece made. Angles run clockwise from a piece's older end to its newer end, which the
 * angle queries rely on.
 */
#include "desktop/layers/model/SpiralSegment.h"

#include <algorithm>
#include <cmath>

#include "desktop/layers/model/SpiralAngles.h"

namespace kavrell {

PlaneRect SpiralSegment::bounds() const { return path.bounds().value_or(PlaneRect{}); }

double SpiralSegment::arc() const { return DegreesAfter(startAngle, endAngle); }

int SpiralSegment::orderOfAngle(double angle) const {
  // Holds for pieces shorter than half a turn. The newer end counts as inside and the older end
  // does not, so an angle shared by two pieces belongs to the older one. For a piece from 170 to
  // 100, angle -30 gives a = -130 and b = 160: past the newer end, which is nearer.
  const double a = DegreesDifference(angle, endAngle);
  const double b = DegreesDifference(angle, startAngle);
  if (a >= 0 && b < 0) return 0;
  if (a < 0 && (b < 0 || b > -a)) return 1;
  return -1;
}

double SpiralSegment::radiusAtAngle(double angle) const {
  if (startRadius == endRadius) return endRadius;
  const double span = arc();
  if (!(span > 0)) return endRadius;
  return startRadius + (endRadius - startRadius) * DegreesAfter(startAngle, angle) / span;
}

SpiralSegment SpiralSegment::segmentAt(PlanePoint centre, double radius, double thickness, double startAngle,
                                       double endAngle, unsigned flags) {
  // One point along the ring as an angle. It lengthens the outline only; the stored angles stay
  // exact so that neighbours still meet.
  const double onePoint = radius > 0 ? DegreesFromRadians(1 / radius) : 0;
  const double g = (flags & kExtendStart) ? NormalizeDegrees(startAngle + onePoint) : startAngle;
  const double h = (flags & kExtendEnd) ? NormalizeDegrees(endAngle - onePoint) : endAngle;
  const double half = thickness / 2;
  SpiralSegment piece;
  VectorPath& path = piece.path;
  path.arcAround(centre, radius + half, RadiansFromDegrees(g), RadiansFromDegrees(h), true);
  if (flags & kRoundEnd) {
    path.arcAround(PointAtDegrees(centre, h, radius), half, RadiansFromDegrees(h), RadiansFromDegrees(h - 180), true);
  }
  path.arcAround(centre, std::max(0.0, radius - half), RadiansFromDegrees(h), RadiansFromDegrees(g), false);
  if (flags & kRoundStart) {
    path.arcAround(PointAtDegrees(centre, g, radius), half, RadiansFromDegrees(g + 180), RadiansFromDegrees(g), true);
  }
  path.close();
  piece.startAngle = startAngle;
  piece.endAngle = endAngle;
  piece.startRadius = radius;
  piece.endRadius = radius;
  return piece;
}

double SpiralSegment::jogAngleAt(double outerRadius, double innerRadius, double thickness) {
  const double a = outerRadius - thickness / 2;
  const double b = innerRadius + thickness / 2;
  // The distance between the centres of the jog's two curves, equal to the sum of their radii so
  // that they touch. Radii 200 and 150 with thickness 20 give a = 190, b = 160, d = 80 and x of
  // about 172.8, an angle of about 24.6 degrees.
  const double d = (outerRadius - innerRadius) + (outerRadius - innerRadius - thickness);
  if (!(b > 0)) return 0;
  const double x = (a * a + b * b - d * d) / (2 * b);
  return DegreesFromRadians(std::atan2(std::sqrt(std::max(0.0, a * a - x * x)), x));
}

SpiralSegment SpiralSegment::jogAt(PlanePoint centre, double outerRadius, double innerRadius, double thickness,
                                   double endAngle) {
  const double theta = jogAngleAt(outerRadius, innerRadius, thickness);
  const double s = NormalizeDegrees(endAngle + theta);
  const double a = outerRadius - thickness / 2;
  const double b = innerRadius + thickness / 2;
  const PlanePoint p1 = PointAtDegrees(centre, endAngle, b);
  const PlanePoint p2 = PointAtDegrees(centre, s, a);
  const double beta = DegreesBetweenPoints(p1, p2);
  // Measured outward from p1, narrow and wide reach the two edges of the outer ring; measured
  // inward from p2, they reach the edges of the inner ring.
  const double wide = outerRadius - innerRadius;
  const double narrow = std::max(0.0, wide - thickness);
  SpiralSegment piece;
  VectorPath& path = piece.path;
  path.arcAround(p1, narrow, RadiansFromDegrees(endAngle), RadiansFromDegrees(beta), false);
  path.arcAround(p2, wide, RadiansFromDegrees(OppositeDegrees(beta)), RadiansFromDegrees(OppositeDegrees(s)), true);
  path.arcAround(p2, narrow, RadiansFromDegrees(OppositeDegrees(s)), RadiansFromDegrees(OppositeDegrees(beta)), false);
  path.arcAround(p1, wide, RadiansFromDegrees(beta), RadiansFromDegrees(endAngle), true);
  path.close();
  piece.jog = true;
  piece.startAngle = s;
  piece.endAngle = endAngle;
  piece.startRadius = innerRadius;
  piece.endRadius = outerRadius;
  return piece;
}

std::vector<SpiralSegment> SpiralSegment::cutArc(unsigned* flags, unsigned extraFlags, PlanePoint centre,
                                                 double radius, double thickness, double endAngle, double arc) {
  std::vector<SpiralSegment> pieces;
  if (!std::isfinite(arc) || !std::isfinite(endAngle)) return pieces;
  double remaining = arc;
  double end = endAngle;
  while (remaining > kShortestArc) {
    // Up to 120 degrees stay whole, so a cut never leaves a sliver: 121 gives 115 and 6.
    const bool oldest = !(remaining > 120);
    const double h = oldest ? remaining : kLongestPiece;
    const double start = NormalizeDegrees(end + h);
    const unsigned pieceFlags = oldest ? (*flags | extraFlags) : ((*flags & (kRoundEnd | kExtendEnd)) | kExtendStart);
    pieces.insert(pieces.begin(), segmentAt(centre, radius, thickness, start, end, pieceFlags));
    *flags &= ~unsigned(kRoundEnd | kExtendEnd);
    remaining -= h;
    end = start;
  }
  return pieces;
}

}  // namespace kavrell
