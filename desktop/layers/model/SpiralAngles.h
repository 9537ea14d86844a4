// Angle helpers of the rewind spiral. Angles are in degrees, counterclockwise from the
// positive x axis in an unflipped (y up) plane; "clockwise" means decreasing angle.
#pragma once

#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

PlanePoint PointAtAngle(PlanePoint centre, double radians, double distance);
PlanePoint PointAtDegrees(PlanePoint centre, double degrees, double distance);
double DegreesBetweenPoints(PlanePoint from, PlanePoint to);
// One correction only: into (-180, 180] for inputs within a turn of that range.
double NormalizeDegrees(double a);
// a - b folded into [-180, 180].
double DegreesDifference(double a, double b);
// Degrees from start counterclockwise to a, in [0, 360).
double DegreesAfter(double a, double start);
double OppositeDegrees(double a);
double RadiansFromDegrees(double degrees);
double DegreesFromRadians(double radians);

}  // namespace kavrell
