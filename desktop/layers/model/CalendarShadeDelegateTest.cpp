/*
 * Runs the delegate against a real calendar layout, first by direct queries and then through a
 * shade host and range controller driven by simulated drags. The fixture fixes the clock, zone and
 * locale so the geometry is repeatable. A drag enters as tracker points in the view's y-down
 * space, passes through the delegate to become dates, and shows up as first and last layer
 * positions in the fake range.
 */
#include "desktop/layers/model/CalendarShadeDelegate.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/layers/model/CalendarTestSupport.h"
#include "desktop/layers/model/LayerMarkLayout.h"
#include "desktop/layers/model/ShadeRangeController.h"
#include "desktop/layers/model/ShadeTestSupport.h"

namespace kavrell {
namespace {

using testing::environmentAt;
using testing::localTime;

constexpr const char* kZone = "America/New_York";

// The layers' dates from seconds since the reference date.
std::vector<ShadeDate> datesOf(const std::vector<double>& seconds) {
  std::vector<ShadeDate> dates;
  for (double s : seconds) dates.push_back(CalendarEnvironment::dateOf(s));
  return dates;
}

// Three layers on three days of one week, in a 200-point calendar 400 high.
struct Fixture {
  // The order matters. Setting the anchor or epoch marks the layout stale, so both come before
  // layoutCalendar; the mark diameter is read from the finished layout; and the controller hears
  // of the layers once the delegate and host are ready.
  explicit Fixture(double width = 200)
      : layout(environmentAt(kZone, "en_US", localTime(kZone, 2026, 12, 18, 9))),
        dates{localTime(kZone, 2026, 12, 14, 9), localTime(kZone, 2026, 12, 15, 9), localTime(kZone, 2026, 12, 16, 9)},
        range(datesOf(dates)) {
    layout.setAnchorDate(dates.back());
    layout.setEpochDate(dates.front());
    layout.layoutCalendar(width, 400);
    delegate.setLayers(dates, LayerMarkLayout::make(layout, dates).markDiameter());
    host.setBounds({0, 0, width, 400});
    controller.didChangeLayers();
  }
  PlanePoint pointOf(double date) { return delegate.pointForDate(CalendarEnvironment::dateOf(date), false); }

  // Members are built in this order and refer back to earlier ones: range reads dates, delegate
  // holds layout, host holds delegate. Reordering them would use objects before they exist.
  CalendarTimeLayout layout;
  std::vector<double> dates;
  CalendarShadeDelegate delegate{layout};
  testing::FakeRange range;
  ShadeHost host{delegate};
  ShadeRangeController controller{host, range, nullptr};
};

TEST(CalendarShadeDelegateTest, PointsAreTheViewsAndDatesComeBack) {
  Fixture f;
  // Without a date the shades rest at the edges of the 400-point view, the top one at 0 and the
  // bottom one at 400.
  EXPECT_EQ(f.delegate.pointForDate(std::nullopt, true).y, 0);
  EXPECT_EQ(f.delegate.pointForDate(std::nullopt, false).y, 400);
  for (double date : f.dates) {
    const PlanePoint point = f.pointOf(date);
    const auto back = f.delegate.dateForPoint({point.x + 1, point.y}, true);
    ASSERT_TRUE(back);
    // At width 200 a day cell is floor(192 / 7) = 27 points, or 3200 seconds a point. The
    // tolerance of about 5082 seconds therefore absorbs the rounding of a point or so.
    EXPECT_NEAR(CalendarEnvironment::secondsOf(*back), date, 86400.0 / 17);
    const VectorPath edge = f.delegate.edgeForDate(CalendarEnvironment::dateOf(date), point, false, true);
    ASSERT_TRUE(edge.isFinite());
    EXPECT_NEAR(edge.bounds()->y + edge.bounds()->height / 2, point.y, 17);
  }
  EXPECT_EQ(CalendarEnvironment::secondsOf(*f.delegate.limitDateForTopShade(true)), f.dates[1]);
  EXPECT_EQ(CalendarEnvironment::secondsOf(*f.delegate.limitDateForTopShade(false)), f.dates[1]);
  EXPECT_FALSE(f.delegate.canTransposeDate(std::nullopt, std::nullopt));
  // At rest the edge is the shade's tab.
  EXPECT_FALSE(f.delegate.edgeForDate(std::nullopt, {0, 0}, true, false).isEmpty());
}

// A drag of the bottom shade up to the middle layer's day leaves the older two visible;
// dragged past the oldest layer it stops where that one stays visible.
TEST(CalendarShadeDelegateTest, DraggingTheBottomShadeSetsTheRange) {
  {
    Fixture f;
    std::optional<double> revealed;
    f.delegate.onDragRevealsDate = [&](std::optional<double> date) { revealed = date; };
    const PlanePoint bottom = f.host.bottomShade().position();
    const PlanePoint tab{bottom.x + 110, bottom.y - 5};
    ASSERT_TRUE(f.controller.tracker().press(tab));
    // An hour after the middle layer, so that layer and the oldest lie before the shade's date and
    // the newest lies after it.
    const PlanePoint middle = f.pointOf(f.dates[1] + 3600);
    f.controller.tracker().move({middle.x + 2, middle.y});
    f.controller.tracker().release({middle.x + 2, middle.y});
    EXPECT_EQ(f.range.firstLayer(), 0);
    EXPECT_EQ(f.range.lastLayer(), 1);
    // Nothing may remain revealed once the drag has ended.
    EXPECT_FALSE(revealed);
  }
  {
    Fixture f;
    const PlanePoint bottom = f.host.bottomShade().position();
    ASSERT_TRUE(f.controller.tracker().press({bottom.x + 110, bottom.y - 5}));
    // An hour before the oldest layer: taken literally, this date would leave no layer visible.
    const PlanePoint oldest = f.pointOf(f.dates[0] - 3600);
    f.controller.tracker().move({oldest.x + 2, oldest.y});
    f.controller.tracker().release({oldest.x + 2, oldest.y});
    // Stopped at the limit: the oldest layer stays visible.
    EXPECT_EQ(f.range.firstLayer(), 0);
    EXPECT_EQ(f.range.lastLayer(), 0);
  }
}

}  // namespace
}  // namespace kavrell
