#include "desktop/browser/views/DeletedItemPattern.h"

#include <gtest/gtest.h>

#include <QPainter>

namespace kavrell {
namespace {

bool painted(const QImage& image, int x, int y) {
  return qAlpha(image.pixel(x, y)) > 0;
}

TEST(DeletedItemPattern, StripesRiseToTheRightAndMirrorAcrossTheTile) {
  const QImage plain = deletedItemPatternTile(false);
  const QImage mirrored = deletedItemPatternTile(true);
  ASSERT_EQ(plain.size(), QSize(32, 32));
  // The line k = 2 runs from (3, -3) to (22, 35): at y = 16 it is near x = 12.5.
  EXPECT_TRUE(painted(plain, 12, 16));
  EXPECT_FALSE(painted(plain, 16, 16));
  // Mirrored, the same stripe crosses y = 16 near x = 32 - 12.5.
  EXPECT_TRUE(painted(mirrored, 19, 16));
  EXPECT_FALSE(painted(mirrored, 15, 16));
  // The stripes are the pattern's colour at half strength.
  const QColor centre = plain.pixelColor(12, 16);
  EXPECT_NEAR(centre.alphaF(), 0.5, 0.08);
}

TEST(DeletedItemPattern, RoundedFillLeavesTheCornersAlone) {
  QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter painter(&canvas);
    drawDeletedItemPattern(painter, false, 20, QRectF(0, 0, 64, 64));
  }
  // A stripe crosses (5, 1) in the tile, but that pixel lies outside the rounded
  // corner; the stripes pass through the middle as they do in the tile.
  ASSERT_TRUE(painted(deletedItemPatternTile(false), 5, 1));
  EXPECT_FALSE(painted(canvas, 5, 1));
  EXPECT_TRUE(painted(canvas, 32 + 12, 32 + 16));
}

TEST(DeletedItemPattern, BrushKeepsTheFirstBackgroundOfItsOrientation) {
  const QBrush first = deletedItemPatternBrush(true, QColor(Qt::blue));
  const QBrush second = deletedItemPatternBrush(true, QColor(Qt::green));
  EXPECT_EQ(first.textureImage(), second.textureImage());
  EXPECT_EQ(first.textureImage().pixelColor(0, 31).blue(), 255);
}

}  // namespace
}  // namespace kavrell
