/*
 * Runs the controller against a data model without layers, through opening, layout and closing.
 * The first block takes the ordinary course and lets the controller delete its parentless scroll
 * view. The second takes the data model and then the widgets away before the close, so each later
 * call has to cope with their absence.
 */
#include "desktop/layers/views/CalendarViewController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/layers/model/CalendarTestSupport.h"

namespace kavrell {
namespace {

using testing::environmentAt;
using testing::localTime;

// An archive without layers leaves the calendar on the current date with no epoch; the
// controller outlives or predeceases its data model and its widgets without harm.
TEST(CalendarViewControllerWidgetTest, WithoutLayersTheCalendarStaysOnToday) {
  const double now = localTime("Europe/Berlin", 2026, 12, 18, 7);
  auto dataModel = BrowserDataModel::make();
  {
    CalendarViewController controller(dataModel, environmentAt("Europe/Berlin", "de_DE", now));
    controller.didOpenRepository();
    // The bar always shows, so its width is added to leave the calendar 200 points.
    controller.scrollView()->resize(200 + controller.scrollbarWidth(), 400);
    controller.scrollView()->show();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(controller.view()->layout().anchorDate(), now);
    EXPECT_FALSE(controller.view()->layout().epochDate());
    EXPECT_TRUE(controller.view()->marks().marks().empty());
    EXPECT_TRUE(controller.layerItemsAfter(std::nullopt, std::nullopt).empty());
    EXPECT_FALSE(controller.expandDaysAfter(0, now));
    controller.willCloseRepository();
  }
  {
    CalendarViewController controller(dataModel, environmentAt("Europe/Berlin", "de_DE", now));
    controller.didOpenRepository();
    dataModel.reset();
    EXPECT_TRUE(controller.layerItemsAfter(std::nullopt, std::nullopt).empty());
    // This deletes the calendar view too, as the scroll view's child, and willCloseRepository must
    // then find both pointers null.
    delete controller.scrollView();
    controller.willCloseRepository();
  }
}

}  // namespace
}  // namespace kavrell
