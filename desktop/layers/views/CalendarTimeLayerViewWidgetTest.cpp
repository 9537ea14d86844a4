/*
 * Drives the calendar view through its public calls with a fake delegate that holds a plain list
 * of layers. Each test sets the delegate and the dates, resizes the view and then runs the event
 * loop, because the layout is queued rather than done inside the call. The checks then read the
 * layout's mode and rows and the placed marks. The tests cover the three display widths, extreme
 * widths and layer counts, and the way marks and the drag popover follow changes.
 */
#include "desktop/layers/views/CalendarTimeLayerView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <cmath>

#include "desktop/layers/model/CalendarTestSupport.h"
#include "desktop/testing/Screenshot.h"

namespace kavrell {
namespace {

using testing::environmentAt;
using testing::localTime;

constexpr const char* kZone = "Europe/Berlin";

// Answers from items by half-open ranges: a layer dated exactly at the start counts, one dated
// exactly at the end does not, so adjoining ranges never share a layer. A missing bound leaves
// that side open.
struct FakeLayers : CalendarTimeLayerDelegate {
  std::vector<CalendarLayerItem> layerItemsAfter(std::optional<double> after, std::optional<double> before) override {
    ++asked;
    std::vector<CalendarLayerItem> answer;
    for (const CalendarLayerItem& item : items)
      if ((!after || item.date >= *after) && (!before || item.date < *before)) answer.push_back(item);
    return answer;
  }
  bool expandDaysAfter(double start, double end) override {
    return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.date >= start && item.date < end; });
  }
  std::vector<CalendarLayerItem> items;
  int asked = 0;
};

// Gives ascending dates that end exactly at newest: three layers 3600 apart lie at newest - 7200,
// newest - 3600 and newest. A count of zero gives an empty list.
std::vector<CalendarLayerItem> layersBefore(double newest, size_t count, double apart) {
  std::vector<CalendarLayerItem> items;
  for (size_t i = 0; i < count; ++i) items.push_back({newest - apart * double(count - 1 - i), {0.2, 0.4, 0.9, 1}});
  return items;
}

// Several passes are made so that work queued by one pass, such as a placement after a layout, is
// run by a later one.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

TEST(CalendarTimeLayerViewWidgetTest, ScreenshotsAtTheThreeModes) {
  const double newest = localTime(kZone, 2026, 12, 17, 15);
  FakeLayers layers;
  layers.items = layersBefore(newest, 40, 86400 * 1.7);
  // This layer lies a minute under 30 days before the newest, but at index 20 it stands ahead of
  // layers 32.3 and 30.6 days back. The sort moves it up two places and restores ascending order.
  layers.items.insert(layers.items.begin() + 20, {newest - 86400 * 30 + 60, {0.9, 0.2, 0.2, 1}});
  std::sort(layers.items.begin(), layers.items.end(), [](auto& l, auto& r) { return l.date < r.date; });
  for (int width : {40, 130, 290}) {
    CalendarTimeLayerView view(environmentAt(kZone, "en_US", newest + 3600));
    view.setIndicateToday(true);
    view.setDelegate(&layers);
    view.setAnchorDate(newest);
    view.setEpochDate(layers.items.front().date);
    view.resize(width, 500);
    settle();
    EXPECT_EQ(view.layout().calendarMode(), width >= 130);
    size_t placed = 0;
    for (const LayerMark& mark : view.marks().marks()) placed += mark.placed;
    EXPECT_EQ(placed, layers.items.size()) << width;
    ASSERT_TRUE(view.layout().intrinsicHeight());
    EXPECT_EQ(view.sizeHint().height(), int(std::ceil(*view.layout().intrinsicHeight())));
    // The calendar grows to its full height, and to no less than 500, so the screenshot holds all
    // the rows.
    view.resize(width, std::max(500, view.sizeHint().height()));
    settle();
    const QImage shot = kavrell::testing::saveScreenshot(view, QStringLiteral("Calendar-%1").arg(width));
    EXPECT_FALSE(kavrell::testing::isBlank(shot)) << width;
  }
}

// Widths from nothing to far too wide, over no layer, one and ten thousand: every
// layout and painting finishes, and every placed mark is finite.
TEST(CalendarTimeLayerViewWidgetTest, AnyWidthAndLayerCountPaints) {
  const double newest = localTime(kZone, 2026, 10, 25, 12);  // a 25-hour day
  for (size_t count : {size_t(0), size_t(1), size_t(10000)}) {
    FakeLayers layers;
    layers.items = layersBefore(newest, count, 97);
    CalendarTimeLayerView view(environmentAt(kZone, "de_DE", newest));
    view.setDelegate(&layers);
    view.setAnchorDate(newest);
    // Without layers there is no front() to read, so the epoch stays unset and that case is laid
    // out too.
    if (count) view.setEpochDate(layers.items.front().date);
    for (int width : {0, 1, 39, 40, 75, 129, 130, 200, 289, 290, 400, 640, 641, 10000}) {
      view.resize(width, 300);
      settle();
      const QImage image = view.grab().toImage();
      EXPECT_EQ(image.width(), width == 0 ? 0 : width);
      for (const LayerMark& mark : view.marks().marks()) {
        if (!mark.placed) continue;
        ASSERT_TRUE(std::isfinite(mark.frame.y) && std::isfinite(mark.centerOffset)) << width << " " << count;
      }
    }
  }
}

TEST(CalendarTimeLayerViewWidgetTest, LayoutsWaitForTheNextTurnAndMarksFollowTheDelegate) {
  const double newest = localTime("America/New_York", 2026, 3, 8, 12);  // a 23-hour day
  FakeLayers layers;
  layers.items = layersBefore(newest, 3, 3600);
  CalendarTimeLayerView view(environmentAt("America/New_York", "en_US", newest));
  view.setDelegate(&layers);
  view.setAnchorDate(newest);
  view.resize(200, 300);
  EXPECT_TRUE(view.layout().rows().empty());  // queued, not done
  settle();
  ASSERT_FALSE(view.layout().rows().empty());
  EXPECT_EQ(view.marks().marks().size(), 3u);
  layers.items.push_back({newest + 60, {}});
  // The fake sends no word of its new item, so the fourth mark appears after the view is asked for
  // a layer layout and the loop has run.
  view.needsLayerLayout();
  settle();
  EXPECT_EQ(view.marks().marks().size(), 4u);
  EXPECT_TRUE(view.rectOfLayerWithDate(newest + 60));
  EXPECT_FALSE(view.rectOfLayerWithDate(std::nullopt));
  // The popover shows for a date in a row and closes for none.
  view.show();
  view.dragRevealsDate(newest);
  ASSERT_TRUE(view.dragInfoPopover());
  EXPECT_TRUE(view.dragInfoPopover()->isVisible());
  // The popover must leave the keyboard focus where it was while a shade is dragged.
  EXPECT_FALSE(view.dragInfoPopover()->hasFocus());
  view.dragRevealsDate(std::nullopt);
  EXPECT_FALSE(view.dragInfoPopover()->isVisible());
}

}  // namespace
}  // namespace kavrell
