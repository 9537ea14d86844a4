// The cells' drawing kit, drawn into images: progress bars, the search badge, dimmed
// icons, the deleted-item background, the placeholder's pie, and the font aides' text
// placement with middle truncation.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "desktop/browser/views/DeletedItemPattern.h"
#include "desktop/browser/views/FontAide.h"
#include "desktop/browser/views/ItemCellDrawing.h"
#include "desktop/browser/views/ItemIconDelegate.h"

namespace kavrell {
namespace {

// A new QImage has undefined pixels, so the fill is needed: from a transparent start, a pixel with
// alpha must have been drawn.
QImage blankImage(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// Even a faint antialiased edge counts as painted. The test is useful only on images that began
// transparent, as those from blankImage do.
bool painted(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) > 0; }

TEST(ItemCellDrawing, ProgressBarIsFiveHighAtLeastTwentyWideAndFilledByProgress) {
  // The top is (17 - 5) / 2 = 6, and the inset of 3 on both sides leaves 100 - 6 = 94 of the
  // width.
  EXPECT_EQ(ProgressBarRect(3, QRectF(0, 0, 100, 17)), QRectF(3, 6, 94, 5));
  // Inset by 3 on both sides, 10 would leave only 4, so the minimum width of 20 takes over.
  EXPECT_EQ(ProgressBarRect(3, QRectF(0, 0, 10, 17)).width(), 20);

  QImage image = blankImage(110, 20);
  QRectF bar;
  {
    // The inner scope ends the painter before the image is read.
    QPainter painter(&image);
    bar = DrawProgressBar(painter, Qt::black, Qt::red, QColor(Qt::blue), 5, 0.25, QRectF(0, 0, 110, 20));
  }
  // 100 wide: the filled part is the first 25 points, the rest shows the background.
  EXPECT_EQ(bar, QRectF(5, 7, 25, 5));
  // The bar covers rows 7 to 11, so row 9 is its middle and keeps clear of the black border along
  // the top and bottom. Across, x 15 lies within the filled 5 to 30 and x 80 beyond it.
  EXPECT_EQ(image.pixelColor(15, 9), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(80, 9), QColor(Qt::blue));
  EXPECT_FALSE(painted(image, 50, 2));
}

TEST(ItemCellDrawing, FullProgressHasNoBackgroundAndNoneHasNoFill) {
  QImage full = blankImage(60, 20), empty = blankImage(60, 20);
  {
    QPainter painter(&full);
    DrawProgressBar(painter, Qt::black, Qt::red, QColor(Qt::blue), 0, 1, QRectF(0, 0, 60, 20));
  }
  {
    QPainter painter(&empty);
    // At progress 0 the answered rectangle is not shortened to an empty filled part: it keeps the
    // whole width of 60. With no background given either, only the border is drawn, so the middle
    // of the bar stays transparent.
    EXPECT_EQ(DrawProgressBar(painter, Qt::black, Qt::red, std::nullopt, 0, 0, QRectF(0, 0, 60, 20)).width(), 60);
  }
  EXPECT_EQ(full.pixelColor(30, 9), QColor(Qt::red));
  EXPECT_FALSE(painted(empty, 30, 9));
}

TEST(ItemCellDrawing, SearchBadgeSitsInTheCornerAndIsAtLeastRound) {
  // A three-character text at size 8: 15 high and at least 15 wide.
  const QRectF narrow = SearchHitsBadgeRect(4, 8, QRectF(0, 0, 100, 40), true);
  // The height is ceil(1.8 * 8) = ceil(14.4) = 15. The width would be 4 + 8 = 12, less than the
  // height, so it is raised to 15.
  EXPECT_EQ(narrow, QRectF(100 - 15 - 1, 1, 15, 15));
  // Here the text decides the width: ceil(20.5 + 8) = 29. With atTop false the badge is measured
  // from the cell's bottom, so its top is at 40 - 15 - 1 = 24.
  const QRectF wide = SearchHitsBadgeRect(20.5, 8, QRectF(0, 0, 100, 40), false);
  EXPECT_EQ(wide, QRectF(100 - 29 - 1, 40 - 15 - 1, 29, 15));

  QImage image = blankImage(100, 40);
  const QString text = QStringLiteral("12…");
  {
    QPainter painter(&image);
    DrawSearchHitsBadge(painter, text, 8, QRectF(0, 0, 100, 40), true);
  }
  // The text's width depends on the font found on the machine, so the expected badge is worked out
  // from the same font instead of from fixed numbers.
  const QRectF badge =
      SearchHitsBadgeRect(QFontMetricsF(ControlContentFont(8)).horizontalAdvance(text), 8, QRectF(0, 0, 100, 40), true);
  // Red just inside the badge's top edge, above the text; nothing below the badge.
  const QColor top = image.pixelColor(int(badge.center().x()), 2);
  // The badge begins at y 1, so row 2 is close to its edge. Limits on the channels are used rather
  // than one exact red, which leaves room for blending there.
  EXPECT_GT(top.red(), 150);
  EXPECT_LT(top.green(), 60);
  EXPECT_FALSE(painted(image, int(badge.center().x()), 30));
}

TEST(ItemCellDrawing, DimmedIconsAreWashedOutWhereOpaqueOnly) {
  QImage icon = blankImage(4, 4);
  icon.setPixelColor(1, 1, Qt::black);
  const QImage dimmed = DimmedImage(icon);
  const QColor washed = dimmed.pixelColor(1, 1);
  EXPECT_EQ(washed.alpha(), 255);
  // Black adds nothing to the mix, so what remains is the wash alone: 0.85 * 255 * 0.667 is about
  // 144.6. The tolerance of 3 takes up rounding in the blending.
  EXPECT_NEAR(washed.red(), 0.85 * 255 * 0.667, 3);
  // A wash that ignored the icon's alpha would show here as a pale square around the icon.
  EXPECT_FALSE(painted(dimmed, 3, 3));
}

TEST(ItemCellDrawing, DeletedBackgroundByHighlightAndSelector) {
  const QColor highlight(20, 40, 200);
  struct Case {
    int selector;
    bool highlighted;
    bool backgroundFilled;
    bool stripesShow;
  };
  // The two inputs act separately in these cases: the fill follows the highlight and the stripes
  // follow the selector. An ordinary highlighted item is therefore filled but plain, and a deleted
  // one that is not highlighted has stripes over nothing.
  const Case cases[] = {
      {0, false, false, false},
      {1, false, false, true},
      {0, true, true, false},
      {1, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.selector << " " << c.highlighted);
    QImage image = blankImage(32, 32);
    {
      QPainter painter(&image);
      DrawDeletedItemBackground(painter, QRectF(0, 0, 32, 32), c.selector, c.highlighted, highlight);
    }
    // (16, 16) lies between two stripes, (12, 16) on one. (The stripes' brush keeps the
    // first highlight colour it was made over, so only its presence is checked.)
    EXPECT_EQ(image.pixelColor(16, 16).alpha() == 255, c.backgroundFilled);
    // Both pixels come from the same image, so the comparison works over the highlight as well as
    // over a transparent ground.
    EXPECT_EQ(image.pixelColor(12, 16) != image.pixelColor(16, 16), c.stripesShow);
  }
}

TEST(ItemIconDelegate, PlaceholderPieFollowsTheLoadingProgress) {
  auto render = [](double progress) {
    QImage image = blankImage(104, 104);
    QPainter painter(&image);
    painter.fillPath(ItemIconDelegate::placeholderPie(QSizeF(104, 104), progress), Qt::darkGray);
    return image;
  };
  // Points in each quarter of the circle (diameter 100, centred).
  const QPoint topRight(72, 32), bottomRight(72, 72), bottomLeft(32, 72), topLeft(32, 32);
  // Each of the four points is 20 across and 20 down or up from the centre (52, 52), about 28 away
  // and so well within the radius of 50. Progress 0 is a case of its own: it gives the full disc,
  // not an empty slice.
  const QImage none = render(0);
  for (QPoint p : {topRight, bottomRight, bottomLeft, topLeft}) EXPECT_TRUE(painted(none, p.x(), p.y()));
  EXPECT_FALSE(painted(none, 1, 1));  // outside the disc

  // A quarter: clockwise from the top, so only the top right.
  const QImage quarter = render(0.25);
  EXPECT_TRUE(painted(quarter, topRight.x(), topRight.y()));
  for (QPoint p : {bottomRight, bottomLeft, topLeft}) EXPECT_FALSE(painted(quarter, p.x(), p.y()));

  // Three quarters clockwise from the top end at the left, so the bottom left is covered and the
  // top left is the one quarter still open.
  const QImage threeQuarters = render(0.75);
  EXPECT_TRUE(painted(threeQuarters, bottomLeft.x(), bottomLeft.y()));
  EXPECT_FALSE(painted(threeQuarters, topLeft.x(), topLeft.y()));

  // At progress 1 the path is empty, so filling it draws nothing.
  EXPECT_TRUE(ItemIconDelegate::placeholderPie(QSizeF(104, 104), 1).isEmpty());
}

TEST(ItemIconDelegate, SelectedNamesInAnInactiveWindowGetAGrayerBackground) {
  const QColor active = ItemIconDelegate::textBackgroundColor(true);
  const QColor inactive = ItemIconDelegate::textBackgroundColor(false);
  EXPECT_EQ(active, SelectedTextBackgroundColor());
  const QColor gray(Qt::gray);
  // Each channel is 70 % of the active colour and 30 % gray; the tolerance allows for rounding of
  // the colour's channels.
  EXPECT_NEAR(inactive.redF(), 0.7 * active.redF() + 0.3 * gray.redF(), 0.01);
  EXPECT_NEAR(inactive.blueF(), 0.7 * active.blueF() + 0.3 * gray.blueF(), 0.01);
}

TEST(FontAide, OneAidePerNameWhoeverAsks) {
  auto first = FontAide::fontAideWithName("ItemCellDrawingTest");
  // The name alone decides: asking for the same name through another aide type still answers the
  // object made first.
  EXPECT_EQ(FontAide::fontAideWithName<IconViewExtraFontAide>("ItemCellDrawingTest"), first);
  EXPECT_EQ(FontAide::fontAide(), FontAide::fontAide());
  EXPECT_NE(IconViewExtraFontAide::fontAide(), FontAide::fontAide());
}

TEST(FontAide, ColoursFollowHighlightAndFocus) {
  auto extra = IconViewExtraFontAide::fontAide();
  extra->lockWithFontSize(11, false, true);
  EXPECT_EQ(extra->color(), QColor::fromRgbF(0.2f, 0.2f, 0.9f));
  // Locking again at the same size changes only the last flag, and the colour follows the latest
  // call.
  extra->lockWithFontSize(11, false, false);
  EXPECT_EQ(extra->color(), QColor(Qt::darkGray));
  extra->unlock();
}

TEST(FontAide, MiddleTruncationKeepsBothEndsAndJustifies) {
  auto aide = FontAide::fontAideWithName("TruncationTest");
  aide->lockWithFontSize(12, false, true);
  const QString text = QStringLiteral("Annual budget spreadsheet with every quarter.numbers");
  const QRectF cell(0, 0, 120, 30);
  const QRectF textRect = aide->textRectForCellRect(cell);
  // Inset vertically by half the spare height, horizontally by at most 3.
  const double d = std::round((30 - aide->lineHeight()) / 2);
  EXPECT_EQ(textRect, cell.adjusted(std::min(d, 3.0), d, -std::min(d, 3.0), -d));

  const FontAide::PlacedText right = aide->placeText(text, cell, true, FontAide::kRight);
  EXPECT_TRUE(right.text.startsWith(u'A'));
  EXPECT_TRUE(right.text.endsWith(u's'));
  EXPECT_TRUE(right.text.contains(QChar(0x2026)));
  EXPECT_LE(right.width, textRect.width());
  // Right justification is judged by the truncated text: its start plus its own width must end on
  // the text rectangle's right edge.
  EXPECT_DOUBLE_EQ(right.position.x() + right.width, textRect.right());

  // Two letters fit, so truncation is allowed but changes nothing. The text is centred when the
  // gap on its left equals the gap on its right.
  const FontAide::PlacedText centred = aide->placeText(QStringLiteral("ab"), cell, true, FontAide::kCentre);
  EXPECT_EQ(centred.text, QStringLiteral("ab"));
  EXPECT_DOUBLE_EQ(centred.position.x() - textRect.left(), textRect.right() - (centred.position.x() + centred.width));

  // Without truncation the text stays whole, however wide.
  EXPECT_EQ(aide->placeText(text, cell, false, FontAide::kLeft).text, text);
  aide->unlock();
}

TEST(FontAide, DateWidthsGrowWithTheDateStyle) {
  auto aide = FontAide::fontAideWithName("DateWidthTest");
  aide->lockWithFontSize(12, false, true);
  const ResizableDateWidths widths = aide->resizableDateWidths();
  EXPECT_GT(widths.shortWidth, 6);
  // Equal widths are accepted between neighbouring styles, since two styles may come out equally
  // wide; only the change of font size below must give a strictly larger width.
  EXPECT_GE(widths.mediumWidth, widths.shortWidth);
  EXPECT_GE(widths.longWidth, widths.mediumWidth);
  EXPECT_GE(widths.fullWidth, widths.longWidth);
  // The widths held above are a copy taken at size 12, so they can still be compared after the
  // aide is locked at 16.
  aide->lockWithFontSize(16, false, true);
  EXPECT_GT(aide->resizableDateWidths().fullWidth, widths.fullWidth);
  aide->unlock();
}

}  // namespace
}  // namespace kavrell
