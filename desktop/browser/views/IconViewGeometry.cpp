/*
 * Turns an icon size and font line measures into the rectangles of an icon item. make() works out
 * the item's size, icon and background; labelArea() and extraRect() then stack the text up from
 * viewHeight, so they need the same font measures make() was given. The free functions at the end
 * place single lines inside the label area.
 */
#include "desktop/browser/views/IconViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace kavrell {

unsigned IconViewIconSize(unsigned requested) {
  if (requested == 0) return kDefaultIconSize;
  unsigned size = std::min(requested / 4 * 4, 128u);
  return size < 20 ? 16 : size;
}

namespace {

// How far a size lies between 32 and 128, for the font sizes.
double fontScale(unsigned iconSize) {
  // Subtracted as int because 16u - 32 would wrap to a huge unsigned value; sizes up to 32 give 0,
  // 80 gives 0.5 and 128 gives 1.
  return double(std::max(int(iconSize) - 32, 0)) / 96.0;
}

}  // namespace

// The factors were single-precision constants, and the floors below depend on it.
double IconViewLabelFontSize(unsigned iconSize) {
  return std::floor(double(6.1f) * fontScale(iconSize) + 10);
}

double IconViewExtraFontSize(unsigned iconSize) {
  return std::floor(double(5.1f) * fontScale(iconSize) + 9);
}

IconViewGeometry IconViewGeometry::make(unsigned iconSize, int iconExtra, const FontLineMetrics& label,
                                        const FontLineMetrics& extra) {
  IconViewGeometry g;
  g.iconSize = iconSize;
  g.iconExtra = iconExtra;
  const double s = iconSize;
  const double q = double(iconSize / 11);
  // The guard keeps the unsigned subtraction from wrapping below 16. At 48, t = 32 and the label
  // width is floor(80 + 25.47) = 105.
  const double t = iconSize < 16 ? 0 : double(std::min(iconSize, 192u) - 16);
  g.labelWidth = std::floor(80 + double(140.1f) * t / 176);
  g.labelHeight = std::ceil(2 * label.lineHeight() + label.leading);
  double c = 2;
  if (iconExtra != kIconExtraNone) {
    g.extraHeight = std::ceil(extra.lineHeight() + label.leading);
    c = 3;
  }
  g.viewWidth = g.labelWidth + 10;
  g.viewHeight = std::ceil(s + 2 * q + c + 5 + g.labelHeight + g.extraHeight);
  g.iconRect = {(g.viewWidth - s) / 2, q + 4, s, s};
  // q cancels out of the top edge, which is y = 3 at every size; at 48 the square is 58 a side, 5
  // points beyond the icon all round.
  g.iconBackgroundRect = {g.iconRect.x - (q + 1), g.iconRect.y - (q + 1), s + 2 * (q + 1), s + 2 * (q + 1)};
  const double u = iconSize < 16 ? 0 : double(std::min(iconSize, 128u) - 16);
  g.iconBackgroundCornerRadius = std::floor(2 + 10.1 * u / 112);
  return g;
}

ItemViewRect IconViewGeometry::extraRect(const FontLineMetrics& extra) const {
  if (iconExtra == kIconExtraNone) return {5, viewHeight - 1, viewWidth - 10, 0};
  const double height = extra.lineHeight() + extra.leading;
  return {5, viewHeight - 1 - height, viewWidth - 10, height};
}

ItemViewRect IconViewGeometry::labelArea(const FontLineMetrics& label, const FontLineMetrics& extra) const {
  // Measured from the bottom: above the extra line and 2 points of space, or 1 point
  // above the bottom without one.
  const double bottomGap = iconExtra != kIconExtraNone ? extra.lineHeight() + extra.leading + 2 : 1;
  const double height = 2 * label.lineHeight() + label.leading;
  return {5, viewHeight - bottomGap - height, viewWidth - 10, height};
}

ItemViewRect IconViewGeometry::deletedPatternRect() const {
  // A quarter of the difference is half the margin on one side, so the edge runs midway between
  // icon and background: (58 - 48) / 4 = 2.5 at size 48.
  const double dx = (iconBackgroundRect.width - iconRect.width) / 4;
  const double dy = (iconBackgroundRect.height - iconRect.height) / 4;
  return {iconBackgroundRect.x + dx, iconBackgroundRect.y + dy, iconBackgroundRect.width - 2 * dx,
          iconBackgroundRect.height - 2 * dy};
}

PlacedTextLine PlaceTextLine(const ItemViewRect& area, double lineWidth, double trailingWhiteSpaceWidth,
                             const FontLineMetrics& font) {
  const double visibleWidth = lineWidth - trailingWhiteSpaceWidth;
  // A line wider than the area gives a negative dx and hangs over both sides: 111 in 100 gives
  // floor(-5.5) = -6.
  const double dx = std::floor((area.width - visibleWidth) / 2);
  // The baseline stands above the area's bottom by half the spare height, the leading
  // and the descent, rounded up.
  const double rise = std::ceil((area.height - font.lineHeight()) / 2 + font.leading + font.descent);
  PlacedTextLine line;
  line.textX = area.x + dx;
  line.baseline = area.y + area.height - rise;
  line.rect = {area.x + dx, line.baseline - font.ascent, lineWidth, font.lineHeight()};
  return line;
}

ItemViewRect SecondNameLineArea(const ItemViewRect& labelArea, const FontLineMetrics& font) {
  const double height = font.lineHeight() + font.leading;
  return {labelArea.x, labelArea.y + labelArea.height - height, labelArea.width, height};
}

ItemViewRect FirstNameLineArea(const ItemViewRect& labelArea, const FontLineMetrics& font) {
  ItemViewRect area = SecondNameLineArea(labelArea, font);
  // The label area holds the leading once but two lines take it twice, so the first line may start
  // above the area: with 13-point lines and leading 1, by 28 - 27 = 1 point.
  area.y -= font.lineHeight() + font.leading;
  return area;
}

ItemViewRect TextBackgroundRect(const ItemViewRect& lines, double* cornerRadius) {
  const double left = std::floor(lines.x) - 1;
  const double top = std::floor(lines.y) - 1;
  const double right = std::ceil(lines.x + lines.width) + 1;
  const double bottom = std::ceil(lines.y + lines.height) + 1;
  // For lines of non-negative height bottom - top is at least 2, so the radius is 1. An x of 10.5
  // and width 30 give 9 to 42, then 8 to 43.
  const double radius = std::min(1.0, (bottom - top) / 2);
  if (cornerRadius) *cornerRadius = radius;
  return {left - radius, top, right - left + 2 * radius, bottom - top};
}

}  // namespace kavrell
