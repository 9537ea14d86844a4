/*
 * Sends mouse events to a covered view and checks what the shade host makes of them: a press on a
 * shade starts a drag that ends in a new layer range, a press elsewhere changes nothing, and
 * scrolling shifts the model point. The real delegate, shade host and controller are used; just
 * the range source is a fake, which records what it is told.
 */
#include "desktop/layers/views/ShadeHostWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <chrono>

#include "desktop/layers/model/LayerListShadeDelegate.h"

namespace kavrell {
namespace {

// Four layers, dated an hour apart. A last layer of -1 stands for the newest, index 3, and calls
// counts how often a range was set.
class FakeRange : public ShadeRangeSource {
 public:
  size_t layerCount() override { return 4; }
  ShadeDate layerDate(size_t index) override { return PlistDate{} + std::chrono::hours(500000 + int(index)); }
  size_t visibleLayerCount() override { return 4; }
  int64_t firstLayer() override { return first; }
  int64_t lastLayer() override { return last == -1 ? 3 : last; }
  int64_t maxLayer() override { return 3; }
  bool setFirstLayer(int64_t f, int64_t l) override {
    first = f;
    last = l;
    ++calls;
    return true;
  }
  int64_t first = 0, last = -1;
  int calls = 0;
};

// sendEvent() delivers before it returns and runs the view's event filters, so the tests can check
// the result directly. A release reports no button as still held.
void send(QWidget* widget, QEvent::Type type, QPoint at) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton, held, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// Sized before the shade host is made over it: a hidden widget's resize reaches the
// widgets that watch it only once it shows.
struct SizedView : QWidget {
  SizedView() { resize(200, 80); }
};

// Members are destroyed in reverse order, so the widget goes before the controller and the view
// its destructor uses. The delegate gets its geometry before its bounds are passed to the shade
// host; 200 and 80 match the view's size.
struct Fixture {
  Fixture() {
    std::vector<ShadeDate> dates;
    for (size_t i = 0; i < 4; ++i) dates.push_back(range.layerDate(i));
    delegate.setRowDates(dates);
    delegate.setGeometry(20, 200, 80);
    shadeHost.setBounds(delegate.bounds());
    controller.didChangeLayers();
  }
  SizedView view;
  FakeRange range;
  LayerListShadeDelegate delegate;
  ShadeHost shadeHost{delegate};
  ShadeRangeController controller{shadeHost, range, nullptr};
  ShadeHostWidget host{&view, controller};
};

TEST(ShadeHostWidget, APressOnTheBottomTabDragsTheShadeAndSetsTheRange) {
  Fixture f;
  EXPECT_EQ(f.host.geometry(), f.view.rect());
  send(&f.view, QEvent::MouseButtonPress, QPoint(110, 75));
  EXPECT_TRUE(f.controller.tracker().tracking());
  // The drag goes from near the bottom of the 80 high view to about its middle, which brings the
  // range from all four layers down to layers 0 and 1.
  send(&f.view, QEvent::MouseMove, QPoint(110, 41));
  send(&f.view, QEvent::MouseButtonRelease, QPoint(110, 41));
  EXPECT_FALSE(f.controller.tracker().tracking());
  EXPECT_EQ(f.range.first, 0);
  EXPECT_EQ(f.range.last, 1);
}

TEST(ShadeHostWidget, PressesAwayFromTheShadesReachTheView) {
  Fixture f;
  send(&f.view, QEvent::MouseButtonPress, QPoint(20, 40));
  // The tracker refused the press, so the release below has no drag to end and sets no range.
  EXPECT_FALSE(f.controller.tracker().tracking());
  send(&f.view, QEvent::MouseButtonRelease, QPoint(20, 40));
  EXPECT_EQ(f.range.calls, 0);
}

TEST(ShadeHostWidget, ScrolledContentIsAddedToThePointer) {
  Fixture f;
  f.host.contentOffset = [] { return QPointF(0, 15); };
  const PlanePoint point = f.host.modelPoint(QPointF(10, 5));
  EXPECT_DOUBLE_EQ(point.y, 20);
}

}  // namespace
}  // namespace kavrell
