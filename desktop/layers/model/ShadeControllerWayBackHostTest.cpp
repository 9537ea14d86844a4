/*
 * Runs the way-back host over a list fixture's range controller and shades, with the view replaced
 * by a settable height and a record of the rectangles to scroll to. Where a test needs both shades
 * on rows, it sets a layer range and has the controller position them before it calls the host.
 * The results are then read from the shades, the range or the recorded rectangles.
 */
#include "desktop/layers/model/ShadeControllerWayBackHost.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/layers/model/ShadeTestSupport.h"

namespace kavrell {
namespace {

using testing::ListFixture;

// The host's lambdas hold this fixture's address, so the fixture must outlive the host it makes.
// Changes to present and visibleHeight take effect at the next call.
struct SpiralHostFixture : ListFixture {
  ShadeControllerWayBackHost::Scrolling scrolling() {
    return {[this] { return visibleHeight; }, [this](const PlaneRect& rect) { scrolled.push_back(rect); }};
  }
  std::shared_ptr<ShadeControllerWayBackHost> makeHost() {
    return std::make_shared<ShadeControllerWayBackHost>([this] { return present ? &controller : nullptr; },
                                                        scrolling());
  }
  double visibleHeight = 100;
  bool present = true;
  std::vector<PlaneRect> scrolled;
};

// The spiral moves the list's shades to layer dates; cancelling re-places them on the
// range the model holds, which the dial never changed.
TEST(ShadeControllerWayBackHost, MovesTheShadesAndPutsThemBackOnTheModelsRange) {
  SpiralHostFixture f;
  f.range.setFirstLayer(1, 3);
  f.controller.positionShadesWithAnimation(false);
  auto host = f.makeHost();
  EXPECT_EQ(host->shadeDate(true), f.range.dates[0]);
  EXPECT_EQ(host->shadeDate(false), f.range.dates[4]);

  // Rows are 20 points tall here: the bottom shade for dates[2] stands at that row's top edge, 40,
  // and a top shade without a date stands at 0.
  host->setShadeDate(false, f.range.dates[2], false);
  host->setShadeDate(true, std::nullopt, false);
  EXPECT_EQ(f.host.bottomShade().position().y, 40);
  EXPECT_EQ(f.host.topShade().position().y, 0);
  EXPECT_EQ(host->shadeDate(false), f.range.dates[2]);

  // The model still holds layers 1 to 3, so the shades go back to the rows on either side,
  // dates[0] and dates[4].
  host->positionShadesWithAnimation(false);
  EXPECT_EQ(f.host.topShade().date(), f.range.dates[0]);
  EXPECT_EQ(f.host.topShade().position().y, 20);
  EXPECT_EQ(f.host.bottomShade().date(), f.range.dates[4]);
  EXPECT_EQ(f.host.bottomShade().position().y, 80);
  EXPECT_EQ(f.range.span(), (LayerSpan{1, 3}));
}

TEST(ShadeControllerWayBackHost, AGoneControllerIsNeverReached) {
  SpiralHostFixture f;
  auto host = f.makeHost();
  // The host already exists, so this shows that the lookup is repeated on each call and not kept
  // from construction.
  f.present = false;
  host->setShadeDate(false, f.range.dates[1], true);
  host->positionShadesWithAnimation(true);
  host->scrollToShadesPreferringTop(true);
  EXPECT_EQ(host->shadeDate(false), std::nullopt);
  EXPECT_EQ(f.host.bottomShade().date(), std::nullopt);
  EXPECT_TRUE(f.scrolled.empty());
}

// Both edges when they fit in 0.95 of the visible height, else the preferred one; 6
// points to spare above and below, within the list.
TEST(ShadeControllerWayBackHost, ScrollsToBothShadesOrThePreferredOne) {
  enum class Shown { Both, Top, Bottom };
  struct Case {
    const char* name;
    double visibleHeight;
    bool preferTop;
    Shown shown;
  };
  // The height limits come out as 0.95 * 200 = 190 points for the first case and 0.95 * 40 = 38
  // for the others.
  const std::vector<Case> cases = {
      {"both fit", 200, false, Shown::Both},
      {"too tall: the bottom one", 40, false, Shown::Bottom},
      {"too tall: the top one", 40, true, Shown::Top},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpiralHostFixture f;
    f.range.setFirstLayer(1, 3);
    f.controller.positionShadesWithAnimation(false);
    f.visibleHeight = c.visibleHeight;
    f.makeHost()->scrollToShadesPreferringTop(c.preferTop);
    ASSERT_EQ(f.scrolled.size(), 1u);
    const PlaneRect top = f.host.topShade().edgeBounds();
    const PlaneRect bottom = f.host.bottomShade().edgeBounds();
    ASSERT_LT(top.maxY(), bottom.y);
    const double y = (c.shown == Shown::Bottom ? bottom.y : top.y) - 6;
    const double maxY = (c.shown == Shown::Top ? top.maxY() : bottom.maxY()) + 6;
    // The list ends at 0 and 100, so the 6 point margin is cut there.
    EXPECT_DOUBLE_EQ(f.scrolled.front().y, std::max(0.0, y));
    EXPECT_DOUBLE_EQ(f.scrolled.front().maxY(), std::min(100.0, maxY));
    EXPECT_GT(f.scrolled.front().width, 0);
  }
}

TEST(ShadeControllerWayBackHost, NoEdgesNoScroll) {
  SpiralHostFixture f;
  f.host.topShade().invalidateEdge();
  f.host.bottomShade().invalidateEdge();
  f.makeHost()->scrollToShadesPreferringTop(false);
  EXPECT_TRUE(f.scrolled.empty());
}

}  // namespace
}  // namespace kavrell
