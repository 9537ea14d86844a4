// LayerListShadeDelegate: the layer list as the shades' delegate. Rows are of one height,
// oldest at the top; a shade always stands on a row boundary and changes rows when the
// pointer passes a row's middle. Coordinates are the list's content (row 0 at y 0), not
// its scrolled viewport. The row dates are those of the visible layer items, set by the
// view whenever the rows change.
#pragma once

#include <vector>

#include "desktop/layers/model/ShadeLayerDelegate.h"

namespace kavrell {

class LayerListShadeDelegate : public ShadeLayerDelegate {
 public:
  void setRowDates(std::vector<ShadeDate> dates) { dates_ = std::move(dates); }
  const std::vector<ShadeDate>& rowDates() const { return dates_; }
  // Row height (with spacing), the list's width and the least height of its area (the
  // viewport's, when the rows do not fill it).
  void setGeometry(double rowHeight, double width, double minimumHeight);
  double rowHeight() const { return rowHeight_; }
  PlaneRect bounds() const;
  PlaneRect rectOfRow(int64_t row) const;
  // -1 outside the rows.
  int64_t rowAtY(double y) const;

  PlanePoint pointForDate(const ShadeDate& date, bool topShade) override;
  ShadeDate dateForPoint(PlanePoint point, bool topShade) override;
  VectorPath edgeForDate(const ShadeDate& date, PlanePoint relativeTo, bool topShade, bool dragging) override;
  ShadeDate limitDateForTopShade(bool topShade) override;
  ShadeDate oppositionDate(const ShadeDate& date, bool otherIsTop, ShadeDate* unshadedDate) override;

 private:
  std::vector<ShadeDate> dates_;
  double rowHeight_ = 20;
  double width_ = 0;
  double minimumHeight_ = 0;
};

}  // namespace kavrell
