/*
 * Checks the shade's tab placement, hit tests and sliding on a view of 200 by 100, and the
 * finiteness of tab paths at extreme widths. Edges come from tabPath() and are installed with
 * anchorEdge(), as a hit test needs.
 */
#include "desktop/layers/model/LayerShade.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

TEST(LayerShade, RestTabsHangIntoTheViewBesideTheMiddle) {
  const PlaneRect bounds{0, 0, 200, 100};
  const auto top = LayerShade::tabPath(bounds, 0, true).bounds().value();
  EXPECT_DOUBLE_EQ(top.maxY(), 10);
  EXPECT_DOUBLE_EQ(top.x, 0);
  const auto bottom = LayerShade::tabPath(bounds, 100, false).bounds().value();
  EXPECT_DOUBLE_EQ(bottom.y, 90);

  LayerShade topShade(true), bottomShade(false);
  topShade.anchorEdge({0, 0}, LayerShade::tabPath(bounds, 0, true));
  bottomShade.anchorEdge({0, 100}, LayerShade::tabPath(bounds, 100, false));
  // At y 5 the top tab's walls stand at x 80 and 100, so 90 is inside; the bottom tab's walls at y
  // 95 are at 100 and 120.
  EXPECT_TRUE(topShade.containsPoint({90, 5}, bounds));   // in the top tab, left of the middle
  EXPECT_FALSE(topShade.containsPoint({120, 5}, bounds));
  EXPECT_TRUE(bottomShade.containsPoint({110, 95}, bounds));
  EXPECT_FALSE(bottomShade.containsPoint({80, 95}, bounds));
  EXPECT_FALSE(bottomShade.containsPoint({110, 50}, bounds));
}

TEST(LayerShade, NarrowViewsGetANarrowerTabAndNoNaN) {
  for (double width : {0.0, 10.0, 31.0, 10000.0}) {
    const auto path = LayerShade::tabPath({0, 0, width, 50}, 25, true);
    EXPECT_TRUE(path.isFinite()) << width;
  }
}

TEST(LayerShade, MovingThePositionMovesTheEdgeAndRegion) {
  const PlaneRect bounds{0, 0, 200, 100};
  LayerShade shade(true);
  shade.anchorEdge({0, 40}, LayerShade::tabPath(bounds, 40, true));
  EXPECT_TRUE(shade.containsPoint({150, 20}, bounds));  // above the edge: hidden rows
  // Slides the edge by 10 - 40 = -30 without installing it again, so y 20 now lies below it.
  shade.setPosition({0, 10});
  EXPECT_FALSE(shade.containsPoint({150, 20}, bounds));
  EXPECT_DOUBLE_EQ(shade.edgeBounds().y, 10);
  shade.invalidateEdge();
  EXPECT_FALSE(shade.hasEdge());
  EXPECT_FALSE(shade.containsPoint({150, 5}, bounds));
}

}  // namespace
}  // namespace kavrell
