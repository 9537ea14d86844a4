/*
 * Converts between points and angles for the spiral and folds angles by at most one turn per step,
 * without loops.
 */
#include "desktop/layers/model/SpiralAngles.h"

#include <cmath>
#include <numbers>

namespace kavrell {

double RadiansFromDegrees(double degrees) { return degrees * std::numbers::pi / 180.0; }
double DegreesFromRadians(double radians) { return radians * 180.0 / std::numbers::pi; }

PlanePoint PointAtAngle(PlanePoint centre, double radians, double distance) {
  return {centre.x + distance * std::cos(radians), centre.y + distance * std::sin(radians)};
}

PlanePoint PointAtDegrees(PlanePoint centre, double degrees, double distance) {
  return PointAtAngle(centre, RadiansFromDegrees(degrees), distance);
}

double DegreesBetweenPoints(PlanePoint from, PlanePoint to) {
  return DegreesFromRadians(std::atan2(to.y - from.y, to.x - from.x));
}

double NormalizeDegrees(double a) {
  if (a > 180) return a - 360;
  if (a <= -180) return a + 360;
  return a;
}

// For 170 and -170 the raw difference is 340, folded to -20.
double DegreesDifference(double a, double b) {
  const double d = NormalizeDegrees(a) - NormalizeDegrees(b);
  if (d > 180) return d - 360;
  if (d < -180) return d + 360;
  return d;
}

// Adds one turn at most, so a may lie less than 360 below start: from 170 to -170 gives -340, then
// 20.
double DegreesAfter(double a, double start) {
  const double d = a - start;
  return d < 0 ? d + 360 : d;
}

// Keeps a result within (-180, 180] for input in that range: 90 gives -90, and 0 gives 180.
double OppositeDegrees(double a) { return a > 0 ? a - 180 : a + 180; }

}  // namespace kavrell
