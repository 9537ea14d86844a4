/*
 * Checks window placement, size scaling, ring capacity and the band built from a distribution. The
 * band tests follow one path: a square layout gets its sizes and anchor, its capacities go to the
 * distribution, and the layout is then filled from that. Angles are compared after folding, so
 * that a full turn of difference does not matter.
 */
#include "desktop/layers/model/SpiralLayout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/layers/model/SpiralAngles.h"

namespace kavrell {
namespace {

// Numbers the layers from 0 in the order given; the tests pass their dates in ascending order.
std::shared_ptr<const std::vector<WayBackLayerInfo>> layersAt(const std::vector<double>& dates) {
  auto layers = std::make_shared<std::vector<WayBackLayerInfo>>();
  for (size_t k = 0; k < dates.size(); ++k) layers->push_back({int64_t(k), dates[k], {}});
  return layers;
}

// The bounds are a square at the origin; sizes and anchor are set before anything is laid out
// because both feed the geometry.
SpiralLayout layoutOfSide(double side, double anchor) {
  SpiralLayout layout;
  layout.setBounds({0, 0, side, side});
  layout.setSizesForSide(side);
  layout.setAnchorAngle(anchor);
  return layout;
}

TEST(SpiralLayoutTest, WindowFrameKeepsOffThePointer) {
  const PlaneRect screen{0, 0, 1600, 1000};
  // Near the middle of an almost square screen: the disc goes to the far end, shrunk
  // and pushed away from the pointer.
  const PlaneRect middle = SpiralLayout::frameForPoint({560, 520}, {0, 0, 1100, 1000});
  // Fifty shrinking steps bring the width down from 1000 to 800.
  EXPECT_LT(middle.width, 1000);
  EXPECT_EQ(middle.width, middle.height);
  EXPECT_LT(middle.y + middle.height / 2, 500) << "moved down, away from a pointer above the centre";
  EXPECT_DOUBLE_EQ(middle.x, 0) << "still touching the left end";
  // A quarter of the width is half the radius, the distance the shrinking aims for; one point is
  // allowed for rounding.
  EXPECT_GE(std::hypot(middle.x + middle.width / 2 - 560, middle.y + middle.height / 2 - 520),
            middle.width / 4 - 1);
  // On the right: the pointer lies on the circle of radius R - 8 about the centre.
  const PlaneRect right = SpiralLayout::frameForPoint({1500, 500}, screen);
  EXPECT_DOUBLE_EQ(right.width, 1000);
  EXPECT_DOUBLE_EQ(right.x + 500, 1500 - 492);
  // Outside the visible frame inset by 8 (a menu bar): centred on its x, clamped.
  const PlaneRect menu = SpiralLayout::frameForPoint({1590, 1004}, screen);
  EXPECT_DOUBLE_EQ(menu.x, 600);
  // A tall screen works along its long side.
  const PlaneRect tall = SpiralLayout::frameForPoint({500, 1500}, {0, 0, 1000, 1600});
  EXPECT_DOUBLE_EQ(tall.height, 1000);
  EXPECT_DOUBLE_EQ(tall.y + 500, 1500 - 492);
  // An empty visible frame gives radius 0, so the window collapses to nothing.
  EXPECT_EQ(SpiralLayout::frameForPoint({5, 5}, {}).width, 0);
}

TEST(SpiralLayoutTest, SizesAndRingCapacityFollowTheWindow) {
  SpiralLayout layout = layoutOfSide(1500, 0);
  EXPECT_EQ(layout.ringThickness(), 50);
  EXPECT_EQ(layout.ringGap(), 36);
  EXPECT_EQ(layout.markLineThickness(), 10);
  EXPECT_EQ(layout.markWingLength(), 6);
  EXPECT_EQ(layout.markDiameter(), 34);
  EXPECT_DOUBLE_EQ(SpiralLayout::fieldPointSize(1500), 32);
  // The exact size is 6.4, rounded to the nearest half.
  EXPECT_DOUBLE_EQ(SpiralLayout::fieldPointSize(300), 6.5);
  const auto maximums = layout.maximumLayersWithRings(6);
  ASSERT_EQ(maximums.size(), 6u);
  const double outer = layout.outerRadius();
  EXPECT_EQ(maximums[0], unsigned(std::floor(345 / DegreesFromRadians(34 / outer))));
  for (size_t k = 1; k < 6; ++k) EXPECT_LE(maximums[k], maximums[k - 1]);
  // At side 40 the mark diameter rounds to 0, and a mark without width counts as no capacity.
  EXPECT_EQ(layoutOfSide(40, 0).maximumLayersWithRings(2), (std::vector<unsigned>{0, 0}));
}

TEST(SpiralLayoutTest, SingleLayerIsOneRoundedSegmentAtTheAnchor) {
  SpiralLayout layout = layoutOfSide(900, 30);
  SpiralLayerDistribution distribution(layersAt({4e8}));
  distribution.setRingMaximiums(layout.maximumLayersWithRings(6));
  layout.layoutSegmentsWithDistribution(distribution);
  ASSERT_EQ(layout.layerSegments().size(), 1u);
  const LayerSegment& only = layout.layerSegments()[0];
  EXPECT_NEAR(NormalizeDegrees(only.endAngle()), 30, 1e-9);
  EXPECT_GT(only.arc(), 0);
  // The only layer is also the oldest, so its arc is the tail capped at 60 degrees.
  EXPECT_LE(only.arc(), 60 + 1e-9);
  ASSERT_EQ(layout.spiralSegments().size(), 1u);
  EXPECT_EQ(layout.lastPieceOfLayer(0), 0u);
  // Round caps at both ends reach past the band's ends on the centre line.
  const SpiralSegment& piece = layout.piece(0);
  // The same arc without flags, so larger bounds can come from the caps alone.
  const SpiralSegment bare = SpiralSegment::segmentAt(layout.centre(), piece.startRadius, layout.ringThickness(),
                                                      piece.startAngle, piece.endAngle, 0);
  EXPECT_GT(piece.bounds().width * piece.bounds().height, bare.bounds().width * bare.bounds().height);
}

TEST(SpiralLayoutTest, TwoRingsJoinWithAJogAndContinueInward) {
  SpiralLayout layout = layoutOfSide(900, 90);
  std::vector<double> dates;
  // The jump after the sixth date puts 31 days between two neighbours, where the others lie one
  // day apart.
  for (int k = 0; k < 12; ++k) dates.push_back(k * 86400.0 + (k >= 6 ? 30 * 86400.0 : 0));
  SpiralLayerDistribution distribution(layersAt(dates));
  distribution.setRingMaximiums(layout.maximumLayersWithRings(6));
  distribution.setRings(2);
  ASSERT_TRUE(distribution.usable());
  ASSERT_EQ(distribution.rings(), 2u);
  layout.layoutSegmentsWithDistribution(distribution);
  const auto& segments = layout.layerSegments();
  ASSERT_EQ(segments.size(), 12u);
  size_t jogs = 0;
  for (size_t k = 0; k < segments.size(); ++k) {
    for (const SpiralSegment& piece : segments[k].segments()) jogs += piece.jog ? 1 : 0;
    if (k > 0) {
      EXPECT_NEAR(DegreesDifference(segments[k].startAngle(), segments[k - 1].endAngle()), 0, 1e-6)
          << "each stretch runs from the older mark";
    }
  }
  // Two rings meet once, so exactly one piece is a jog.
  EXPECT_EQ(jogs, 1u);
  EXPECT_NEAR(NormalizeDegrees(segments.back().endAngle()), 90, 1e-9);
  // Older layers lie further in, so the first radius must be the smaller.
  EXPECT_LT(segments.front().segments().front().startRadius, segments.back().segments().back().endRadius);
  // The pieces walk back to back from the oldest to the newest.
  for (size_t k = 1; k < layout.spiralSegments().size(); ++k) {
    // The angle walk steps from neighbour to neighbour, so a gap here would leave angles that no
    // piece holds.
    EXPECT_NEAR(DegreesDifference(layout.piece(k).startAngle, layout.piece(k - 1).endAngle), 0, 1e-6) << k;
  }
}

}  // namespace
}  // namespace kavrell
