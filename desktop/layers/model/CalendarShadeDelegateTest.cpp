#include "desktop/layers/model/CalendarShadeDelegate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/layers/model/CalendarTestSupport.h"
#include "desktop/layers/model/LayerMarkLayout.h"
#include "desktop/layers/model/ShadeRangeController.h"

namespace kavrell {
namespace {

using testing::environmentAt;
using testing::localTime;

constexpr const char* kZone = "America/New_York";

// Layers as the data model keeps them: a range clamped on every change.
class Range : public ShadeRangeSource {
 public:
  explicit Range(std::vector<double> seconds) {
    for (double s : seconds) dates.push_back(CalendarEnvironment::dateOf(s));
  }
  size_t layerCount() override { return dates.size(); }
  ShadeDate layerDate(size_t index) override { return dates.at(index); }
  size_t visibleLayerCount() override { return dates.size(); }
  int64_t firstLayer() override { return first; }
  int64_t lastLayer() override { return last == -1 ? maxLayer() : last; }
  int64_t maxLayer() override { return int64_t(dates.size()) - 1; }
  bool setFirstLayer(int64_t f, int64_t l) override {
    f = std::clamp<int64_t>(f, 0, std::max<int64_t>(maxLayer(), 0));
    if (l != -1) l = std::max(l, f) >= maxLayer() ? -1 : std::max(l, f);
    if (f == first && l == last) return false;
    first = f;
    last = l;
    return true;
  }
  std::vector<ShadeDate> dates;
  int64_t first = 0;
  int64_t last = -1;
};

// Three layers on three days of one week, in a 200-point calendar 400 high.
struct Fixture {
  explicit Fixture(double width = 200)
      : layout(environmentAt(kZone, "en_US", localTime(kZone, 2026, 12, 18, 9))),
        dates{localTime(kZone, 2026, 12, 14, 9), localTime(kZone, 2026, 12, 15, 9), localTime(kZone, 2026, 12, 16, 9)},
        range(dates) {
    layout.setAnchorDate(dates.back());
    layout.setEpochDate(dates.front());
    layout.layoutCalendar(width, 400);
    delegate.setLayers(dates, LayerMarkLayout::make(layout, dates).markDiameter());
    host.setBounds({0, 0, width, 400});
    controller.didChangeLayers();
  }
  PlanePoint pointOf(double date) { return delegate.pointForDate(CalendarEnvironment::dateOf(date), false); }

  CalendarTimeLayout layout;
  std::vector<double> dates;
  CalendarShadeDelegate delegate{layout};
  Range range;
  ShadeHost host{delegate};
  ShadeRangeController controller{host, range, nullptr};
};

TEST(CalendarShadeDelegateTest, PointsAreTheViewsAndDatesComeBack) {
  Fixture f;
  EXPECT_EQ(f.delegate.pointForDate(std::nullopt, true).y, 0);
  EXPECT_EQ(f.delegate.pointForDate(std::nullopt, false).y, 400);
  for (double date : f.dates) {
    const PlanePoint point = f.pointOf(date);
    const auto back = f.delegate.dateForPoint({point.x + 1, point.y}, true);
    ASSERT_TRUE(back);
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
    const PlanePoint middle = f.pointOf(f.dates[1] + 3600);
    f.controller.tracker().move({middle.x + 2, middle.y});
    f.controller.tracker().release({middle.x + 2, middle.y});
    EXPECT_EQ(f.range.firstLayer(), 0);
    EXPECT_EQ(f.range.lastLayer(), 1);
    EXPECT_FALSE(revealed);
  }
  {
    Fixture f;
    const PlanePoint bottom = f.host.bottomShade().position();
    ASSERT_TRUE(f.controller.tracker().press({bottom.x + 110, bottom.y - 5}));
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
