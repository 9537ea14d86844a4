/*
 * Checks path geometry on shapes whose bounds can be worked out by hand: rectangles, one symmetric
 * cubic and unit arcs. Further tests cover how an arc joins on and where it ends, the detection of
 * NaN and infinity, and translation. Computed coordinates are compared within 1e-9 because sines
 * and cosines of multiples of π are not exact.
 */
#include "desktop/layers/model/VectorPath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace kavrell {
namespace {

constexpr double kPi = std::numbers::pi;

void expectRect(std::optional<PlaneRect> actual, PlaneRect expected) {
  // A failed ASSERT leaves this helper, so an empty optional is not dereferenced below.
  ASSERT_TRUE(actual.has_value());
  EXPECT_NEAR(actual->x, expected.x, 1e-9);
  EXPECT_NEAR(actual->y, expected.y, 1e-9);
  EXPECT_NEAR(actual->width, expected.width, 1e-9);
  EXPECT_NEAR(actual->height, expected.height, 1e-9);
}

TEST(VectorPathTest, BoundsCoverLinesCurvesAndArcsTightly) {
  EXPECT_FALSE(VectorPath{}.bounds().has_value());

  expectRect(VectorPath::rectangle({2, 3, 4, 5}).bounds(), {2, 3, 4, 5});

  // A symmetric cubic bulges to three quarters of its control height.
  VectorPath bulge;
  bulge.moveTo({0, 0});
  bulge.curveTo({0, 4}, {4, 4}, {4, 0});
  expectRect(bulge.bounds(), {0, 0, 4, 3});

  struct ArcCase {
    double start, end;
    bool clockwise;
    PlaneRect expected;
  };
  // The third arc passes only the top quarter point, so its box runs from √0.5 up to 1.
  const ArcCase arcs[] = {
      {0, kPi / 2, false, {0, 0, 1, 1}},          // first quarter
      {0, kPi / 2, true, {-1, -1, 2, 2}},         // the other three quarters
      {kPi / 4, 3 * kPi / 4, false, {-std::sqrt(0.5), std::sqrt(0.5), 2 * std::sqrt(0.5), 1 - std::sqrt(0.5)}},
      {0, 2 * kPi, false, {-1, -1, 2, 2}},        // a full turn
      {-kPi / 2, kPi / 2, false, {0, -1, 1, 2}},  // through angle zero
  };
  for (const ArcCase& arc : arcs) {
    VectorPath path;
    path.arcAround({0, 0}, 1, arc.start, arc.end, arc.clockwise);
    SCOPED_TRACE(testing::Message() << arc.start << " to " << arc.end << (arc.clockwise ? " cw" : " ccw"));
    expectRect(path.bounds(), arc.expected);
  }
}

TEST(VectorPathTest, ArcJoinsTheCurrentPointAndEndsWhereItsSweepEnds) {
  VectorPath path;
  path.moveTo({-5, 0});
  // Starts at (-2, 0) and sweeps a quarter turn to (0, 2). The three operations are the move, the
  // joining line and the arc.
  path.arcAround({0, 0}, 2, kPi, kPi / 2, true);
  ASSERT_EQ(path.operations().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<VectorPath::LineTo>(path.operations()[1]));
  ASSERT_TRUE(path.currentPoint().has_value());
  EXPECT_NEAR(path.currentPoint()->x, 0, 1e-9);
  EXPECT_NEAR(path.currentPoint()->y, 2, 1e-9);
  path.close();
  // Closing returns to the move's point, not to the arc's start.
  EXPECT_EQ(*path.currentPoint(), (PlanePoint{-5, 0}));
}

TEST(VectorPathTest, NonFiniteCoordinatesAreReported) {
  VectorPath path = VectorPath::rectangle({0, 0, 1, 1});
  EXPECT_TRUE(path.isFinite());
  path.lineTo({std::numeric_limits<double>::quiet_NaN(), 0});
  EXPECT_FALSE(path.isFinite());
  VectorPath arc;
  arc.arcAround({0, 0}, std::numeric_limits<double>::infinity(), 0, 1, false);
  EXPECT_FALSE(arc.isFinite());
}

TEST(VectorPathTest, TranslationMovesEveryPoint) {
  VectorPath path;
  path.moveTo({0, 0});
  path.curveTo({0, 4}, {4, 4}, {4, 0});
  // The arc passes over (4, 1) to (5, 0), so the whole box is 5 wide and 3 high.
  path.arcAround({4, 0}, 1, kPi, 0, true);
  const auto before = *path.bounds();
  const auto after = *path.translated(10, -3).bounds();
  EXPECT_NEAR(after.x, before.x + 10, 1e-9);
  EXPECT_NEAR(after.y, before.y - 3, 1e-9);
  EXPECT_NEAR(after.width, before.width, 1e-9);
  EXPECT_NEAR(after.height, before.height, 1e-9);
}

}  // namespace
}  // namespace kavrell
