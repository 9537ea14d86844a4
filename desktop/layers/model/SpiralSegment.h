// SpiralSegment: one drawable piece of the rewind spiral's band: an arc of one ring or a
// jog that steps to the next ring inward. Angles in degrees (see SpiralAngles.h); the
// start is the piece's older end, the end its newer end, and the piece covers the angles
// from its start clockwise to its end. A plain value owned by its LayerSegment.
#pragma once

#include <cstddef>
#include <vector>

#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

struct SpiralSegment {
  // Piece flags passed along while a spiral is built.
  enum Flags : unsigned {
    kRoundStart = 1,   // round cap at the older end
    kExtendStart = 2,  // older end extended by one point
    kRoundEnd = 4,     // round cap at the newer end
    kExtendEnd = 8,    // newer end extended by one point
  };
  // Pieces of an arc are at most this long, and an arc this short gives none.
  static constexpr double kLongestPiece = 115;
  static constexpr double kShortestArc = 1.0 / 64;

  bool jog = false;
  VectorPath path;
  double startAngle = 0;
  double endAngle = 0;
  double startRadius = 0;
  double endRadius = 0;

  PlaneRect bounds() const;
  double arc() const;
  // 0 inside, 1 past the newer end, -1 before the older end; an angle outside counts as
  // past the newer end when it is nearer that end.
  int orderOfAngle(double angle) const;
  double radiusAtAngle(double angle) const;

  static SpiralSegment segmentAt(PlanePoint centre, double radius, double thickness, double startAngle,
                                 double endAngle, unsigned flags);
  static double jogAngleAt(double outerRadius, double innerRadius, double thickness);
  static SpiralSegment jogAt(PlanePoint centre, double outerRadius, double innerRadius, double thickness,
                             double endAngle);
  // The arc ending at endAngle cut into pieces, oldest first: only the newest gets the
  // caller's end flags, only the oldest the extra flags, inner seams overlap by a point.
  static std::vector<SpiralSegment> cutArc(unsigned* flags, unsigned extraFlags, PlanePoint centre, double radius,
                                           double thickness, double endAngle, double arc);
};

}  // namespace kavrell
