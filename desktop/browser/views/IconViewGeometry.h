// IconViewGeometry: the measures of the icon view's items, computed once per icon size
// and extra-line setting and shared by every item: the font sizes, the item size, where
// the icon and its rounded selection background sit, and where the name lines and the
// extra line go. Pure arithmetic over the fonts' line measures, so it is tested by table.
//
// Rectangles are in an item's own coordinates, y downward from its top-left corner (the
// icon sits q + 4 points below the top, q = iconSize / 11).
//
// Threads: values and pure functions, any thread.
#pragma once

#include "desktop/browser/model/ItemViewing.h"

namespace kavrell {

// What the extra line under the name shows.
enum IconExtra : int {
  kIconExtraNone = 0,
  kIconExtraKind = 1,
  kIconExtraSize = 2,
  kIconExtraCreateDate = 3,
  kIconExtraModifyDate = 4,
  kIconExtraCaptureDate = 5,
};

inline constexpr unsigned kDefaultIconSize = 48;

// The icon edge a requested size gives: 0 means 48; otherwise rounded down to a multiple
// of 4, at most 128, and anything below 20 becomes 16.
unsigned IconViewIconSize(unsigned requested);
// Point sizes of the name and extra-line fonts for an icon size.
double IconViewLabelFontSize(unsigned iconSize);
double IconViewExtraFontSize(unsigned iconSize);

// The line measures of a font, as the font aides answer them. descent is the font's
// descent as a positive distance below the baseline; lineHeight = ascent + descent.
struct FontLineMetrics {
  double ascent = 0;
  double descent = 0;
  double leading = 0;
  double lineHeight() const { return ascent + descent; }
};

struct IconViewGeometry {
  unsigned iconSize = kDefaultIconSize;
  int iconExtra = kIconExtraNone;
  double labelWidth = 0;
  double labelHeight = 0;
  double extraHeight = 0;
  double viewWidth = 0;
  double viewHeight = 0;
  ItemViewRect iconRect;
  ItemViewRect iconBackgroundRect;
  double iconBackgroundCornerRadius = 0;

  // The geometry of a (normalised) icon size and extra setting with the label and extra
  // fonts' measures (the extra font's only matter when there is an extra line).
  static IconViewGeometry make(unsigned iconSize, int iconExtra, const FontLineMetrics& label,
                               const FontLineMetrics& extra);
  // The label area of two name lines and the extra line's rectangle (zero height when
  // the setting shows none); both 5 points in from the item's sides.
  ItemViewRect labelArea(const FontLineMetrics& label, const FontLineMetrics& extra) const;
  ItemViewRect extraRect(const FontLineMetrics& extra) const;
  // The deleted stripes' rectangle: the background inset by a quarter of the difference
  // between the background's and the icon's sides.
  ItemViewRect deletedPatternRect() const;
};

// One laid-out line of text placed in an area: centred horizontally (trailing white
// space not counted), its baseline placed as the icon view places it.
struct PlacedTextLine {
  double textX = 0;     // where the line starts
  double baseline = 0;  // y of the baseline
  ItemViewRect rect;    // the line's rectangle: its full width, one line high
};
PlacedTextLine PlaceTextLine(const ItemViewRect& area, double lineWidth, double trailingWhiteSpaceWidth,
                             const FontLineMetrics& font);

// The two one-line areas of a broken name inside the label area: the second line at
// the bottom, the first one line (lineHeight + leading) above it.
ItemViewRect FirstNameLineArea(const ItemViewRect& labelArea, const FontLineMetrics& font);
ItemViewRect SecondNameLineArea(const ItemViewRect& labelArea, const FontLineMetrics& font);

// The rectangle of the text background behind selected name lines: the integral rect
// grown by 1 on every side, then horizontally by its corner radius (min(1, half its
// height)), which it answers too.
ItemViewRect TextBackgroundRect(const ItemViewRect& lines, double* cornerRadius);

}  // namespace kavrell
