/*
 * Compares converted painter paths with the model's own end point and bounds for arcs in both
 * directions, and checks that a NaN empties the result.
 */
#include "desktop/layers/views/PainterPathConversion.h"

#include <gtest/gtest.h>

#include <limits>
#include <numbers>

namespace kavrell {
namespace {

constexpr double kPi = std::numbers::pi;

// The painter's path must end where the model says and cover the model's bounds.
TEST(PainterPathConversionTest, ArcsEndWhereTheModelSaysInBothDirections) {
  struct Case {
    double start, end;
    bool clockwise;
  };
  // The second case covers wrapping: clockwise from 0 to a quarter turn gives a raw sweep of -90
  // degrees, which the conversion turns into 270. The last starts at a negative angle.
  for (const Case& arc : {Case{0, kPi / 2, false}, Case{0, kPi / 2, true}, Case{kPi, kPi / 4, true},
                          Case{-kPi / 3, 2, false}}) {
    VectorPath path;
    path.arcAround({10, 20}, 5, arc.start, arc.end, arc.clockwise);
    const QPainterPath converted = toPainterPath(path);
    SCOPED_TRACE(testing::Message() << arc.start << " to " << arc.end << (arc.clockwise ? " cw" : " ccw"));
    EXPECT_NEAR(converted.currentPosition().x(), path.currentPoint()->x, 1e-2);  // the painter approximates arcs
    EXPECT_NEAR(converted.currentPosition().y(), path.currentPoint()->y, 1e-2);
    const PlaneRect bounds = *path.bounds();
    EXPECT_NEAR(converted.boundingRect().left(), bounds.x, 1e-2);
    EXPECT_NEAR(converted.boundingRect().top(), bounds.y, 1e-2);
    EXPECT_NEAR(converted.boundingRect().width(), bounds.width, 1e-2);
    EXPECT_NEAR(converted.boundingRect().height(), bounds.height, 1e-2);
  }
}

TEST(PainterPathConversionTest, NonFinitePathsDrawNothing) {
  VectorPath path = VectorPath::rectangle({0, 0, 4, 4});
  // Shows that the rectangle converts before the NaN is added, so the empty result below can only
  // come from that point.
  EXPECT_EQ(toPainterPath(path).boundingRect(), QRectF(0, 0, 4, 4));
  path.lineTo({std::numeric_limits<double>::quiet_NaN(), 1});
  EXPECT_TRUE(toPainterPath(path).isEmpty());
}

}  // namespace
}  // namespace kavrell
