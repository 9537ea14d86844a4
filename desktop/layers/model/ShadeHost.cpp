/*
 * Places a shade at a point or a date, asking the delegate for the point and the edge, and finds
 * the enabled shade under a point.
 */
#include "desktop/layers/model/ShadeHost.h"

namespace kavrell {

void ShadeHost::positionShade(LayerShade& shade, PlanePoint point, const ShadeDate& date, bool dragging,
                              bool animated) {
  if (bounds_.height < kMinimumHeight || bounds_.width < kMinimumWidth) return;
  if (shade.hasEdge() && shade.position() == point) {
    shade.setDate(date);
    return;
  }
  // This check needs the shade's old date, so setDate() comes after it. An edge that can be
  // transposed is kept and only moves vertically.
  if (shade.hasEdge() && delegate_.canTransposeDate(shade.date(), date)) {
    shade.setPosition({shade.position().x, point.y});
  } else {
    shade.anchorEdge(point, delegate_.edgeForDate(date, point, shade.top(), dragging));
  }
  shade.setDate(date);
  if (onShadeMoved) onShadeMoved(shade, animated);
}

void ShadeHost::positionShadeAtDate(LayerShade& shade, const ShadeDate& date, bool animated) {
  positionShade(shade, delegate_.pointForDate(date, shade.top()), date, false, animated);
}

LayerShade* ShadeHost::shadeAt(PlanePoint point) {
  if (top_.enabled() && top_.containsPoint(point, bounds_)) return &top_;
  if (bottom_.enabled() && bottom_.containsPoint(point, bounds_)) return &bottom_;
  return nullptr;
}

}  // namespace kavrell
