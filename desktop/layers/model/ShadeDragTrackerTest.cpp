/*
 * Drives shade drags with scripted points on a list of 20 point rows and checks the layer range,
 * the shades' state and the reported dates that result. The table test positions the shades before
 * each drag and shifts the press to match, because press() only finds a shade where it stands.
 * Later tests cover what a drag relies on: the host's minimum size, and the controller's placement
 * of shades beside a range, including queued requests.
 */
#include "desktop/layers/model/ShadeDragTracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "desktop/layers/model/ShadeTestSupport.h"

namespace kavrell {
namespace {

using testing::FakeRange;
using testing::ListFixture;

// These points fit a top shade at y 0 and a bottom shade at y 100; other starting ranges need them
// shifted.
constexpr PlanePoint kTopTab{90, 5};
constexpr PlanePoint kBottomTab{110, 95};

TEST(ShadeDragTracker, ScriptsEndInTheRangeTheShadesLeave) {
  struct Case {
    const char* name;
    LayerSpan start;
    PlanePoint press;
    std::vector<PlanePoint> moves;
    PlanePoint release;
    LayerSpan expected;
  };
  // With 20 point rows, a bottom shade released at 60 leaves rows 0 to 2. At 71 it is still past
  // the middle of row 3, which is 70, so that row stays visible. Backing off from 80 to 30 returns
  // the bottom shade to its start below row 2, which gives {2, 2}.
  const std::vector<Case> cases = {
      {"bottom shade up two rows", {0, 4}, kBottomTab, {{110, 80}}, {110, 60}, {0, 2}},
      {"bottom shade changes rows only past a row's middle", {0, 4}, kBottomTab, {}, {110, 71}, {0, 3}},
      {"top shade pushes the bottom one and leaves one layer", {0, 2}, kTopTab, {{90, 50}}, {90, 80}, {4, 4}},
      {"top shade stops at its limit", {0, 4}, kTopTab, {{90, 60}}, {90, 99}, {4, 4}},
      {"backing off lets the pushed shade return", {0, 2}, kTopTab, {{90, 80}}, {90, 30}, {2, 2}},
      {"leaving the view and releasing outside keeps the range", {0, 2}, kTopTab, {{90, 80}}, {90, -40}, {0, 2}},
      {"coming back after leaving resumes the drag", {0, 4}, kBottomTab, {{110, 300}}, {110, 60}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListFixture f;
    f.range.setFirstLayer(c.start.first, c.start.last);
    f.controller.positionShadesWithAnimation(false);
    PlanePoint press = c.press;
    // A top shade that hides rows stands lower: grab its tab where it is now.
    if (c.press == kTopTab) press.y += f.host.topShade().position().y;
    if (c.press == kBottomTab) press.y += f.host.bottomShade().position().y - 100;
    f.drag(press, c.moves, c.release);
    EXPECT_EQ(f.range.span(), c.expected);
    EXPECT_FALSE(f.tracker().tracking());
    for (const auto& call : f.range.calls) EXPECT_TRUE(call.last == -1 || call.last >= call.first);
  }
}

TEST(ShadeDragTracker, PressOutsideTheShadesFallsThrough) {
  ListFixture f;
  EXPECT_FALSE(f.tracker().press({20, 50}));
  EXPECT_FALSE(f.tracker().tracking());
}

TEST(ShadeDragTracker, PushedShadeIsActiveAndTheLimitStopsScrolling) {
  ListFixture f;
  ASSERT_TRUE(f.tracker().press(kTopTab));
  EXPECT_TRUE(f.tracker().move({90, 50}));
  EXPECT_TRUE(f.host.topShade().active());
  // Past the second-newest row the shade is held at the limit: no autoscroll.
  EXPECT_FALSE(f.tracker().move({90, 99}));
  // Stopping at dates[3] leaves the row of dates[4] visible, though the pointer is already inside
  // that row.
  EXPECT_EQ(f.host.topShade().date(), f.range.dates[3]);
  EXPECT_TRUE(f.host.bottomShade().active());
  f.tracker().release({90, 99});
  EXPECT_FALSE(f.host.topShade().active());
  EXPECT_FALSE(f.host.bottomShade().active());
}

TEST(ShadeDragTracker, OneLayerDisablesBothShades) {
  for (int count : {0, 1}) {
    ListFixture f(count);
    EXPECT_FALSE(f.host.topShade().enabled());
    // shadeAt() skips disabled shades, so the press finds nothing to grab.
    EXPECT_FALSE(f.tracker().press({90, 5}));
  }
}

class RevealRecorder : public LayerListShadeDelegate {
 public:
  void dragRevealsDate(const ShadeDate& date) override { revealed.push_back(date); }
  std::vector<ShadeDate> revealed;
};

TEST(ShadeDragTracker, ReportsRevealedDatesOnceEachThenNone) {
  // Built by hand so that the recorder is the delegate. It is declared before the host, which
  // keeps a reference to it.
  FakeRange range(5);
  RevealRecorder delegate;
  delegate.setRowDates({range.dates.begin(), range.dates.end()});
  delegate.setGeometry(20, 200, 0);
  ShadeHost host(delegate);
  host.setBounds(delegate.bounds());
  ShadeRangeController controller(host, range, nullptr);
  controller.didChangeLayers();
  ASSERT_TRUE(controller.tracker().press(kBottomTab));
  controller.tracker().move({110, 60});
  // One point lower still gives the same date, so no second report is expected.
  controller.tracker().move({110, 61});
  controller.tracker().release({110, 61});
  ASSERT_GE(delegate.revealed.size(), 2u);
  EXPECT_EQ(delegate.revealed.back(), std::nullopt);
  for (size_t i = 1; i < delegate.revealed.size(); ++i) EXPECT_NE(delegate.revealed[i], delegate.revealed[i - 1]);
}

TEST(ShadeHost, TooSmallViewsShowNoShades) {
  ListFixture f;
  // One view is a point too narrow (29 of 30) and the other a point too low (9 of 10), so
  // placement returns before it anchors an edge.
  for (PlaneRect bounds : {PlaneRect{0, 0, 29, 100}, PlaneRect{0, 0, 200, 9}}) {
    f.host.topShade().invalidateEdge();
    f.host.setBounds(bounds);
    f.host.positionShadeAtDate(f.host.topShade(), std::nullopt, false);
    EXPECT_FALSE(f.host.topShade().hasEdge());
  }
}

TEST(ShadeRangeController, PlacementRequestsAreCoalescedAndTheFirstFlagWins) {
  FakeRange range(5);
  LayerListShadeDelegate delegate;
  delegate.setRowDates({range.dates.begin(), range.dates.end()});
  delegate.setGeometry(20, 200, 0);
  ShadeHost host(delegate);
  host.setBounds(delegate.bounds());
  std::vector<std::function<void()>> queued;
  // Stores the work instead of running it, so both requests arrive before the first placement.
  ShadeRangeController controller(host, range, [&queued](std::function<void()> f) { queued.push_back(f); });
  std::vector<bool> animations;
  host.onShadeMoved = [&animations](const LayerShade&, bool animated) { animations.push_back(animated); };
  controller.positionShadesOnMainWithAnimation(false);
  controller.positionShadesOnMainWithAnimation(true);
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  EXPECT_FALSE(controller.willPositionShades());
  ASSERT_EQ(animations.size(), 2u);
  EXPECT_FALSE(animations[0]);
}

TEST(ShadeRangeController, ShadesStandOnTheRowsBesideTheRange) {
  ListFixture f;
  // Layers 1 and 2 fill the points from 20 to 60, and the shades stand at those two edges.
  f.range.setFirstLayer(1, 2);
  f.controller.positionShadesWithAnimation(false);
  EXPECT_EQ(f.host.topShade().date(), f.range.dates[0]);
  EXPECT_EQ(f.host.topShade().position().y, 20);
  EXPECT_EQ(f.host.bottomShade().date(), f.range.dates[3]);
  EXPECT_EQ(f.host.bottomShade().position().y, 60);
}

}  // namespace
}  // namespace kavrell
