/*
 * Takes one popover through its whole use: window flags, a list of two items, a summary that
 * replaces it, then showing, a slow and a quick dismissal. The order matters, since the later
 * steps work on the window the earlier ones left behind.
 */
#include "desktop/layers/views/WayBackInfoPopover.h"

#include <gtest/gtest.h>

#include <QTest>

namespace kavrell {
namespace {

QImage square(QColor colour) {
  QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
  image.fill(colour);
  return image;
}

TEST(WayBackInfoPopoverWidgetTest, ShowsTheItemsAboveTheMarkWithoutTakingFocus) {
  WayBackInfoPopover popover;
  EXPECT_TRUE(popover.isWindow());
  EXPECT_TRUE(popover.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(popover.windowFlags() & Qt::FramelessWindowHint);

  // A size of -1 means unknown. Two items stay separate lines, giving 2 times 4 texts.
  const auto content = WayBackInfoContent::make({{"keep.txt", "Plain Text", 2048, std::nullopt, 3}, {"turn", "Folder", -1, std::nullopt, 4}});
  ASSERT_TRUE(content.has_value());
  popover.setContent(*content, {square(Qt::red), QImage(), QImage()});
  // The second and third images are null and don't count.
  EXPECT_EQ(popover.iconCount(), 1);
  ASSERT_EQ(popover.texts().size(), 8);
  EXPECT_EQ(popover.texts()[0], "keep.txt");
  EXPECT_EQ(popover.texts()[5], "Folder");
  EXPECT_FALSE(popover.texts()[2].isEmpty()) << "a known size is shown";
  EXPECT_TRUE(popover.texts()[6].isEmpty()) << "an unknown size is not";

  // Shown again with other content: nothing of the first stays.
  const auto summary = WayBackInfoContent::make({{"a", "", 1, {}, 1}, {"b", "", 2, {}, 2}, {"c", "", 3, {}, 3}, {"d", "", 4, {}, 4}});
  popover.setContent(*summary, {square(Qt::red), square(Qt::green), square(Qt::blue)});
  EXPECT_EQ(popover.iconCount(), 3);
  ASSERT_EQ(popover.texts().size(), 4);
  EXPECT_EQ(popover.texts()[0], "4 items");

  const QRect mark(400, 400, 20, 20);
  popover.presentAbove(mark);
  EXPECT_TRUE(popover.isVisible());
  EXPECT_LE(popover.geometry().bottom(), mark.top());
  popover.dismiss(false);
  // The fade has just started and no event loop has run since, so the window is still up.
  EXPECT_TRUE(popover.isVisible()) << "a slow dismissal fades first";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !popover.isVisible(); }, 10000));
  // Comes after a finished fade, so the popover must be able to show again.
  popover.presentAbove(mark);
  popover.dismiss(true);
  EXPECT_FALSE(popover.isVisible());
}

}  // namespace
}  // namespace kavrell
