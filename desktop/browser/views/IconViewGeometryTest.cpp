// The icon view's measures by icon size, the placement of name lines, and where a name
// too wide for one line breaks.
#include "desktop/browser/views/IconViewGeometry.h"

#include <gtest/gtest.h>

#include "desktop/browser/views/ItemNameBreaking.h"

namespace kavrell {
namespace {

TEST(IconViewGeometry, RequestedSizesRoundToTheSizesTheViewDraws) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 48}, {13, 16}, {17, 16}, {21, 20}, {126, 124}, {500, 128},
                                                 {16, 16}, {128, 128}};
  for (auto [requested, expected] : cases) EXPECT_EQ(IconViewIconSize(requested), expected) << requested;
}

TEST(IconViewGeometry, MeasuresByIconSize) {
  // Round line measures, so the heights can be worked out by hand.
  const FontLineMetrics label{10, 3, 1};
  const FontLineMetrics extra{8, 2, 0};
  struct Case {
    unsigned size;
    double nameFont, extraFont, labelWidth, viewWidth, iconX, q, cornerRadius;
  };
  const Case cases[] = {
      {16, 10, 9, 80, 90, 37, 1, 2},
      {48, 11, 9, 105, 115, 33.5, 4, 4},
      {64, 12, 10, 118, 128, 32, 5, 6},
      {128, 16, 14, 169, 179, 25.5, 11, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(IconViewLabelFontSize(c.size), c.nameFont);
    EXPECT_EQ(IconViewExtraFontSize(c.size), c.extraFont);
    const IconViewGeometry plain = IconViewGeometry::make(c.size, kIconExtraNone, label, extra);
    EXPECT_EQ(plain.labelWidth, c.labelWidth);
    EXPECT_EQ(plain.viewWidth, c.viewWidth);
    EXPECT_EQ(plain.iconRect, (ItemViewRect{c.iconX, c.q + 4, double(c.size), double(c.size)}));
    EXPECT_EQ(plain.iconBackgroundRect, (ItemViewRect{c.iconX - c.q - 1, 3, c.size + 2 * c.q + 2, c.size + 2 * c.q + 2}));
    EXPECT_EQ(plain.iconBackgroundCornerRadius, c.cornerRadius);
    // labelHeight = ceil(2 * 13 + 1) = 27; c = 2 without an extra line, 3 with one.
    EXPECT_EQ(plain.labelHeight, 27);
    EXPECT_EQ(plain.extraHeight, 0);
    EXPECT_EQ(plain.viewHeight, c.size + 2 * c.q + 2 + 5 + 27);
    const IconViewGeometry withKind = IconViewGeometry::make(c.size, kIconExtraKind, label, extra);
    // extraHeight = ceil(10 + the label's leading 1) = 11.
    EXPECT_EQ(withKind.extraHeight, 11);
    EXPECT_EQ(withKind.viewHeight, c.size + 2 * c.q + 3 + 5 + 27 + 11);
    EXPECT_EQ(withKind.iconRect, plain.iconRect);
  }
}

TEST(IconViewGeometry, NameAndExtraLinesStackUpFromTheBottom) {
  const FontLineMetrics label{10, 3, 1};
  const FontLineMetrics extra{8, 2, 0};
  const IconViewGeometry plain = IconViewGeometry::make(48, kIconExtraNone, label, extra);
  // Two lines (2 * 13 + 1) high, 1 point above the bottom, 5 in from the sides.
  EXPECT_EQ(plain.labelArea(label, extra), (ItemViewRect{5, plain.viewHeight - 1 - 27, 105, 27}));
  const IconViewGeometry dated = IconViewGeometry::make(48, kIconExtraModifyDate, label, extra);
  EXPECT_EQ(dated.extraRect(extra), (ItemViewRect{5, dated.viewHeight - 1 - 10, 105, 10}));
  EXPECT_EQ(dated.labelArea(label, extra), (ItemViewRect{5, dated.viewHeight - 12 - 27, 105, 27}));
  // Both fit above the icon's background.
  EXPECT_GE(dated.labelArea(label, extra).y, dated.iconBackgroundRect.y + dated.iconBackgroundRect.height - 2);
  // The stripes of a deleted item sit between the icon and its background's edge.
  EXPECT_EQ(plain.deletedPatternRect(), (ItemViewRect{33.5 - 2.5, 8 - 2.5, 53, 53}));
}

TEST(IconViewGeometry, LinesAreCentredWithoutTheirTrailingSpace) {
  const FontLineMetrics font{10, 3, 1};
  const ItemViewRect area{5, 60, 105, 27};
  const PlacedTextLine line = PlaceTextLine(area, 41, 0, font);
  EXPECT_EQ(line.textX, 5 + 32);  // floor((105 - 41) / 2)
  // The baseline stands ceil((27 - 13) / 2 + 1 + 3) = 11 above the area's bottom.
  EXPECT_EQ(line.baseline, 87 - 11);
  EXPECT_EQ(line.rect, (ItemViewRect{37, 76 - 10, 41, 13}));
  // A trailing blank is drawn but not centred.
  EXPECT_EQ(PlaceTextLine(area, 45, 4, font).textX, 37);

  EXPECT_EQ(SecondNameLineArea(area, font), (ItemViewRect{5, 73, 105, 14}));
  EXPECT_EQ(FirstNameLineArea(area, font), (ItemViewRect{5, 59, 105, 14}));
}

TEST(IconViewGeometry, TextBackgroundIsTheIntegralRectGrownAndRounded) {
  double radius = 0;
  EXPECT_EQ(TextBackgroundRect({10.5, 20.2, 30, 13}, &radius), (ItemViewRect{8, 19, 35, 16}));
  EXPECT_EQ(radius, 1);
}

// Every character 6 points wide.
double monospaced(qsizetype begin, qsizetype end) { return 6.0 * double(end - begin); }

TEST(ItemNameBreaking, BreaksAtTheLastBoundaryThatLeavesAFittingSecondLine) {
  struct Case {
    const char* name;
    double box;
    std::optional<qsizetype> at;
  };
  const Case cases[] = {
      // Room for 20 characters: before the extension's period.
      {"QuarterlyReportFinal.pdf", 125, 20},
      // Room for 17: ".pdf" is out of reach, "Final.pdf" fits after the camel-case break.
      {"QuarterlyReportFinal.pdf", 105, 15},
      // Room for 10: "ReportFinal.pdf" (15) would not fit on the second line, so the
      // break comes where the first line overflows and the caller truncates the rest.
      {"QuarterlyReportFinal.pdf", 60, 9},
      // No boundary at all: broken where it overflows (10 fit, the 10th straddles).
      {"abcdefghijklmnopqrstuvwxyz", 60, 9},
      // After white space, which stays on the first line.
      {"summer  holiday photos", 90, 8},
      // Before a "."; but not after one ("." counts as a letter on the left).
      {"version1.2_final", 60, 8},
      // Letters and digits against other characters.
      {"version1.2_final", 66, 10},
      // Only blanks would be left for the second line: one line, drawn whole.
      {"abcdefghij     ", 66, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ItemNameBreakIndex(QString::fromUtf8(c.name), c.box, monospaced), c.at);
  }
}

TEST(ItemNameBreaking, NeverSplitsASurrogatePair) {
  // Each emoji is two UTF-16 units; the overflow falls between the halves of one.
  const QString name = QString::fromUtf8("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600");
  auto at = ItemNameBreakIndex(name, 23, monospaced);
  ASSERT_TRUE(at);
  EXPECT_FALSE(name.at(*at).isLowSurrogate());
}

}  // namespace
}  // namespace kavrell
