/*
 * Forwards shade moves to the host of whichever controller the lookup returns, and scrolls the
 * view so that the shades can be seen. The date calls place or read a shade directly on the
 * ShadeHost, whereas positionShadesWithAnimation() leaves the placement to the controller.
 * scrollToShadesPreferringTop() passes the host and the visible height to scrollTarget(), a pure
 * calculation, and scrolls only if that yields a rectangle.
 */
#include "desktop/layers/model/ShadeControllerWayBackHost.h"

#include <algorithm>

namespace kavrell {

void ShadeControllerWayBackHost::setShadeDate(bool top, const std::optional<PlistDate>& date, bool animated) {
  ShadeRangeController* shades = controller();
  if (shades == nullptr) return;
  ShadeHost& host = shades->host();
  host.positionShadeAtDate(top ? host.topShade() : host.bottomShade(), date, animated);
}

std::optional<PlistDate> ShadeControllerWayBackHost::shadeDate(bool top) const {
  ShadeRangeController* shades = controller();
  if (shades == nullptr) return std::nullopt;
  const ShadeHost& host = shades->host();
  return top ? host.topShade().date() : host.bottomShade().date();
}

void ShadeControllerWayBackHost::positionShadesWithAnimation(bool animated) {
  if (ShadeRangeController* shades = controller()) shades->positionShadesWithAnimation(animated);
}

void ShadeControllerWayBackHost::scrollToShadesPreferringTop(bool preferTop) {
  ShadeRangeController* shades = controller();
  // An empty std::function throws when called, so both callbacks are checked first.
  if (shades == nullptr || !scrolling_.visibleHeight || !scrolling_.scrollRectToVisible) return;
  if (const auto target = scrollTarget(shades->host(), preferTop, scrolling_.visibleHeight()))
    scrolling_.scrollRectToVisible(*target);
}

std::optional<PlaneRect> ShadeControllerWayBackHost::scrollTarget(const ShadeHost& host, bool preferTop,
                                                                  double visibleHeight) {
  auto edgeOf = [](const LayerShade& shade) {
    return shade.hasEdge() ? shade.edgeBounds() : PlaneRect{};
  };
  const PlaneRect top = edgeOf(host.topShade());
  const PlaneRect bottom = edgeOf(host.bottomShade());
  std::optional<PlaneRect> target;
  if (top.width > 0 && bottom.width > 0) {
    const double minY = std::min(top.y, bottom.y);
    const double maxY = std::max(top.maxY(), bottom.maxY());
    const double minX = std::min(top.x, bottom.x);
    const double maxX = std::max(top.maxX(), bottom.maxX());
    // With a visible height of 100 the joint rectangle may be up to 95 tall.
    if (maxY - minY <= 0.95 * visibleHeight) target = PlaneRect{minX, minY, maxX - minX, maxY - minY};
  }
  if (!target) target = preferTop ? top : bottom;
  // A preferred shade without an edge ends here, even when the other shade has one.
  if (!(target->width > 0)) return std::nullopt;
  const PlaneRect& bounds = host.bounds();
  const double y0 = std::max(target->y - 6, bounds.y);
  const double y1 = std::min(target->maxY() + 6, bounds.maxY());
  const double x0 = std::max(target->x, bounds.x);
  const double x1 = std::min(target->maxX(), bounds.maxX());
  // Bounds that the rectangle misses altogether would give a negative size; the negated tests also
  // turn away NaN.
  if (!(y1 >= y0) || !(x1 >= x0)) return std::nullopt;
  return PlaneRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace kavrell
