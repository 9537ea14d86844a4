/*
 * Converts between dates and list positions for the shades, with the row index as the middle step:
 * a date is looked up to a row and its edge, and a y goes back to a row and its date. Nothing is
 * cached, so both the row dates and the geometry must be current when a shade asks.
 */
#include "desktop/layers/model/LayerListShadeDelegate.h"

#include <cmath>

#include "desktop/browser/model/LayerDateLookup.h"
#include "desktop/layers/model/LayerShade.h"

namespace kavrell {
namespace {

// The returned lookup holds a reference, so it must not outlive the vector; it is made anew for
// each call.
LayerDateLookup::DateAt datesIn(const std::vector<ShadeDate>& dates) {
  return [&dates](size_t index) { return dates[index]; };
}

}  // namespace

void LayerListShadeDelegate::setGeometry(double rowHeight, double width, double minimumHeight) {
  // The row height must stay above zero because rowAtY divides by it; zero, negative, NaN and
  // infinite heights become 1.
  rowHeight_ = rowHeight > 0 && std::isfinite(rowHeight) ? rowHeight : 1;
  width_ = std::isfinite(width) ? std::max(width, 0.0) : 0;
  minimumHeight_ = std::isfinite(minimumHeight) ? std::max(minimumHeight, 0.0) : 0;
}

PlaneRect LayerListShadeDelegate::bounds() const {
  return {0, 0, width_, std::max(minimumHeight_, rowHeight_ * double(dates_.size()))};
}

PlaneRect LayerListShadeDelegate::rectOfRow(int64_t row) const { return {0, rowHeight_ * double(row), width_, rowHeight_}; }

int64_t LayerListShadeDelegate::rowAtY(double y) const {
  // The negated test sends NaN to -1 along with negative values.
  if (!(y >= 0)) return -1;
  const double row = std::floor(y / rowHeight_);
  return row < double(dates_.size()) ? int64_t(row) : -1;
}

PlanePoint LayerListShadeDelegate::pointForDate(const ShadeDate& date, bool topShade) {
  const size_t index = LayerDateLookup::shadedIndex(date, topShade, dates_.size(), datesIn(dates_));
  const PlaneRect area = bounds();
  // With no shaded row the shade rests at its own end of the area: the top shade at the top, the
  // other at the bottom.
  if (index == LayerDateLookup::kNotFound) return {area.x, topShade ? area.y : area.maxY()};
  const PlaneRect row = rectOfRow(int64_t(index));
  return {row.x, topShade ? row.maxY() : row.y};
}

ShadeDate LayerListShadeDelegate::dateForPoint(PlanePoint point, bool topShade) {
  // The half-row shift moves the switch to a row's middle. With rows of 20, a top shade at y 29
  // gives row 0 and at y 30 row 1; the bottom shade changes from row 1 to row 2 at the same y.
  const int64_t row = rowAtY(topShade ? point.y - rowHeight_ / 2 : point.y + rowHeight_ / 2);
  if (row < 0) return std::nullopt;
  return dates_[size_t(row)];
}

VectorPath LayerListShadeDelegate::edgeForDate(const ShadeDate&, PlanePoint relativeTo, bool topShade, bool) {
  return LayerShade::tabPath(bounds(), relativeTo.y, topShade);
}

ShadeDate LayerListShadeDelegate::limitDateForTopShade(bool topShade) {
  return LayerDateLookup::limitDate(topShade, dates_.size(), datesIn(dates_));
}

ShadeDate LayerListShadeDelegate::oppositionDate(const ShadeDate& date, bool otherIsTop, ShadeDate* unshadedDate) {
  return LayerDateLookup::oppositionDate(date, otherIsTop, dates_.size(), datesIn(dates_), unshadedDate);
}

}  // namespace kavrell
