/*
 * Checks the angle helpers, the cutting and outlines of single pieces, and the layer segments that
 * join arcs with jogs. Pieces are centred on the origin, which keeps the expected numbers easy to
 * work out by hand. Radius and flags are passed by pointer, so their values after a call are
 * checked too.
 */
#include "desktop/layers/model/SpiralSegment.h"

#include <gtest/gtest.h>

#include "desktop/layers/model/LayerSegment.h"
#include "desktop/layers/model/SpiralAngles.h"

namespace kavrell {
namespace {

// The folded range includes 180 but not -180, and DegreesAfter measures clockwise: from 10 to 350
// is 20, from 350 to 10 is 340.
TEST(SpiralAnglesTest, FoldAndMeasureAsTheSpiralExpects) {
  struct Case {
    double actual;
    double expected;
  };
  const Case cases[] = {
      {NormalizeDegrees(-180), 180}, {NormalizeDegrees(540), 180},   {NormalizeDegrees(181), -179},
      {NormalizeDegrees(180), 180},  {DegreesDifference(170, -170), -20}, {DegreesDifference(-170, 170), 20},
      {DegreesAfter(10, 350), 20},   {DegreesAfter(350, 10), 340},   {OppositeDegrees(90), -90},
      {OppositeDegrees(0), 180},     {OppositeDegrees(-90), 90},
      {DegreesBetweenPoints({1, 1}, {1, 3}), 90},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.actual, c.expected);
  const PlanePoint p = PointAtDegrees({10, 20}, 90, 5);
  EXPECT_NEAR(p.x, 10, 1e-12);
  EXPECT_NEAR(p.y, 25, 1e-12);
}

TEST(SpiralSegmentTest, ArcsAreCutIntoPiecesOfAtMost115Degrees) {
  struct Case {
    double arc;
    std::vector<double> pieces;
  };
  // 120 is the longest arc left whole and 121 is split; 1/64 lies on the lower limit and gives
  // nothing, while 0.02 lies just over it.
  const Case cases[] = {{240, {10, 115, 115}}, {120, {120}}, {121, {6, 115}}, {1.0 / 64, {}}, {0.02, {0.02}}};
  for (const Case& c : cases) {
    unsigned flags = SpiralSegment::kRoundEnd;
    const auto pieces = SpiralSegment::cutArc(&flags, SpiralSegment::kRoundStart, {0, 0}, 100, 10, 30, c.arc);
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.arc;
    for (size_t k = 0; k < pieces.size(); ++k) EXPECT_NEAR(pieces[k].arc(), c.pieces[k], 1e-9) << c.arc;
    if (pieces.empty()) continue;
    EXPECT_DOUBLE_EQ(pieces.back().endAngle, 30);
    // Exact equality holds because the start of one cut is reused as the end of the next.
    for (size_t k = 1; k < pieces.size(); ++k) EXPECT_DOUBLE_EQ(pieces[k].startAngle, pieces[k - 1].endAngle);
    EXPECT_EQ(flags & SpiralSegment::kRoundEnd, 0u) << "only the newest piece gets the end cap";
  }
}

TEST(SpiralSegmentTest, OrderAndRadiusOfAngles) {
  const SpiralSegment arc = SpiralSegment::segmentAt({0, 0}, 100, 10, 170, 100, 0);
  EXPECT_EQ(arc.orderOfAngle(100), 0);
  EXPECT_EQ(arc.orderOfAngle(170), -1);
  EXPECT_EQ(arc.orderOfAngle(130), 0);
  EXPECT_EQ(arc.orderOfAngle(90), 1);
  EXPECT_EQ(arc.orderOfAngle(-170), -1);
  // Angle 0 is 100 degrees from the newer end and 170 from the older, so it counts as past the
  // newer one.
  EXPECT_EQ(arc.orderOfAngle(0), 1);
  EXPECT_DOUBLE_EQ(arc.radiusAtAngle(130), 100);

  // This jog spans about 24.6 degrees, so it starts at about -160.4.
  const SpiralSegment jog = SpiralSegment::jogAt({0, 0}, 200, 150, 20, 175);
  EXPECT_TRUE(jog.jog);
  EXPECT_GT(jog.arc(), 0);
  EXPECT_LT(jog.arc(), 90);
  EXPECT_NEAR(jog.radiusAtAngle(jog.startAngle), 150, 1e-9);
  EXPECT_NEAR(jog.radiusAtAngle(jog.endAngle), 200, 1e-9);
  EXPECT_TRUE(jog.path.isFinite());
  EXPECT_NEAR(jog.startAngle, NormalizeDegrees(175 + jog.arc()), 1e-9) << "the jog wraps across 180";
}

TEST(SpiralSegmentTest, ArcPieceBoundsCoverTheBandAndItsCaps) {
  // The centre line ends at (0, 100) and (100, 0), and caps of radius 5 there reach 5 points
  // beyond each axis.
  const SpiralSegment piece =
      SpiralSegment::segmentAt({0, 0}, 100, 10, 90, 0, SpiralSegment::kRoundStart | SpiralSegment::kRoundEnd);
  const PlaneRect bounds = piece.bounds();
  EXPECT_NEAR(bounds.x, -5, 1e-9) << "the round cap at the older end reaches left of the axis";
  EXPECT_NEAR(bounds.maxX(), 105, 1e-9);
  EXPECT_NEAR(bounds.y, -5, 1e-9) << "the round cap at the newer end reaches below the axis";
  EXPECT_NEAR(bounds.maxY(), 105, 1e-9);
}

TEST(LayerSegmentTest, JogMovesInwardAndTheArcToTheMarkSumsThePieces) {
  WayBackLayerInfo info;
  info.number = 3;
  double radius = 300;
  unsigned flags = SpiralSegment::kRoundEnd;
  // The 200 degrees are cut into 85 and 115, and the jog in front makes three pieces; the radius
  // drops by thickness and gap, 300 - 20 - 10.
  LayerSegment segment = LayerSegment::segmentForLayer(info, {0, 0}, &radius, 20, 10, 0, 200, true, &flags);
  EXPECT_DOUBLE_EQ(radius, 270);
  // Left set for the next piece inward, so that its outline overlaps the jog.
  EXPECT_TRUE(flags & SpiralSegment::kExtendEnd);
  ASSERT_EQ(segment.segments().size(), 3u);
  EXPECT_TRUE(segment.segments().front().jog);
  EXPECT_NEAR(segment.arc(), 200 + segment.segments().front().arc(), 1e-9);
  EXPECT_NEAR(segment.arcOfAngle(10, 2), 10, 1e-9);
  EXPECT_NEAR(segment.arcOfAngle(150, 1), 150, 1e-9);

  segment.extendPastJog({0, 0}, 20, 30, &flags);
  EXPECT_EQ(segment.segments().size(), 4u);
  EXPECT_DOUBLE_EQ(segment.segments().front().startRadius, 270);
  // The added 30 degrees go in front, which moves the jog to index 1.
  EXPECT_NEAR(segment.arc(), 230 + segment.segments()[1].arc(), 1e-9);
}

TEST(LayerSegmentTest, ShadingDarkensFillAndTicks) {
  LayerSegment segment;
  const LayerTint clear = segment.fillColor();
  EXPECT_FALSE(segment.setShading(0));
  EXPECT_TRUE(segment.setShading(1));
  EXPECT_EQ(segment.fillColor(), (LayerTint{0.167, 0.167, 0.167, 1}));
  EXPECT_EQ(segment.tickColor(), (LayerTint{0, 0, 0, 1}));
  // Lowering the shading again must bring the ticks back from full black.
  segment.setShading(0.1);
  EXPECT_NE(segment.fillColor(), clear);
  EXPECT_NE(segment.tickColor(), (LayerTint{0, 0, 0, 1}));
}

}  // namespace
}  // namespace kavrell
