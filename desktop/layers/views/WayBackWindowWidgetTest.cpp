/*
 * Drives a dial and its window without a controller, checking the window flags and the round mask,
 * then grabbing the painted window to see that the spiral's band is there.
 */
#include "desktop/layers/views/WayBackWindow.h"

#include <gtest/gtest.h>

#include <QImage>

namespace kavrell {
namespace {

TEST(WayBackWindowWidgetTest, ARoundClickThroughWindowThatPaintsTheDial) {
  WayBackDial dial;
  WayBackWindow window(dial);
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags & Qt::FramelessWindowHint);
  EXPECT_TRUE(flags & Qt::WindowTransparentForInput);
  EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(window.isWindow());

  window.placeAt(QRect(10, 20, 400, 400));
  EXPECT_FALSE(window.mask().contains(QPoint(2, 2))) << "the corners lie outside the round mask";
  EXPECT_TRUE(window.mask().contains(QPoint(200, 200)));

  // Bounds, sizes and start come before layOut, the same order the controller keeps.
  dial.layout().setBounds({0, 0, 400, 400});
  dial.layout().setSizesForSide(400);
  dial.start(nullptr, nullptr);
  std::vector<WayBackLayerInfo> layers;
  for (int k = 0; k < 5; ++k) layers.push_back({k, 1e8 + k * 86400.0, {}});
  ASSERT_TRUE(dial.layOut(layers, {}));
  window.setPointer(dial.layout().layerSegments().back().endAngle(), 300);
  window.setTexts("17. Dezember 2026", "", 10);
  const QImage image = window.grab().toImage();
  ASSERT_FALSE(image.isNull());
  // The band is drawn in the layers' colours, brighter than the dark disc.
  int bright = 0;
  // Every fourth pixel in each direction is sampled: a 400 by 400 image gives 100 * 100 = 10000
  // samples, of which more than 20 must be brighter than grey level 90.
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) bright += qGray(image.pixel(x, y)) > 90 ? 1 : 0;
  }
  EXPECT_GT(bright, 20);
}

}  // namespace
}  // namespace kavrell
