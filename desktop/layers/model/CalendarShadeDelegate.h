// CalendarShadeDelegate: the calendar's answers to the shades laid over it. The shades
// work in the view's y-down points; the calendar's geometry runs upward from the newest
// moment at the bottom, so every point and edge is flipped here, once.
//
// Holds the layout by reference (the calendar view owns both); the layer dates (oldest
// first) and the mark diameter are set after each mark layout. Main thread only.
#pragma once

#include <functional>
#include <vector>

#include "desktop/layers/model/CalendarLayerGeometry.h"
#include "desktop/layers/model/ShadeLayerDelegate.h"

namespace kavrell {

class CalendarShadeDelegate : public ShadeLayerDelegate {
 public:
  explicit CalendarShadeDelegate(const CalendarTimeLayout& layout) : layout_(layout) {}

  void setLayers(std::vector<double> dates, double markDiameter);
  // Where the revealed date goes (the view's popover); none closes it.
  std::function<void(std::optional<double>)> onDragRevealsDate;

  PlanePoint pointForDate(const ShadeDate& date, bool topShade) override;
  ShadeDate dateForPoint(PlanePoint point, bool topShade) override;
  VectorPath edgeForDate(const ShadeDate& date, PlanePoint relativeTo, bool topShade, bool dragging) override;
  ShadeDate limitDateForTopShade(bool topShade) override;
  ShadeDate oppositionDate(const ShadeDate& date, bool otherIsTop, ShadeDate* unshadedDate) override;
  bool canTransposeDate(const ShadeDate& from, const ShadeDate& to) override;
  void dragRevealsDate(const ShadeDate& date) override;

 private:
  CalendarLayerGeometry geometry() const { return CalendarLayerGeometry(layout_, markDiameter_); }
  double height() const { return layout_.boundsHeight(); }
  static std::optional<double> seconds(const ShadeDate& date);

  const CalendarTimeLayout& layout_;
  std::vector<std::optional<PlistDate>> dates_;
  double markDiameter_ = 0;
};

}  // namespace kavrell
