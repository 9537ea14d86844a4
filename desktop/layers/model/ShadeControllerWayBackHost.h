// ShadeControllerWayBackHost: lets the rewind spiral move the shades of one layer view
// (the calendar or the layer list) through that view's ShadeRangeController.
//
// The controller is looked up on every call (`controller`), so a view that drops or
// remakes its shades while the spiral runs is never reached through a stale reference;
// without one every call does nothing. Scrolling goes through the view: `visibleHeight`
// is the height of its scrolled area and `scrollRectToVisible` takes a rectangle in the
// shades' coordinates. Main thread only.
#pragma once

#include <functional>

#include "desktop/layers/model/ShadeRangeController.h"
#include "desktop/layers/model/WayBackShadeHost.h"

namespace kavrell {

class ShadeControllerWayBackHost : public WayBackShadeHost {
 public:
  struct Scrolling {
    std::function<double()> visibleHeight;
    std::function<void(const PlaneRect&)> scrollRectToVisible;
  };

  ShadeControllerWayBackHost(std::function<ShadeRangeController*()> controller, Scrolling scrolling)
      : controller_(std::move(controller)), scrolling_(std::move(scrolling)) {}

  void setShadeDate(bool top, const std::optional<PlistDate>& date, bool animated) override;
  std::optional<PlistDate> shadeDate(bool top) const override;
  void positionShadesWithAnimation(bool animated) override;
  void scrollToShadesPreferringTop(bool preferTop) override;

  // The rectangle that brings the shades into view: both edges when they fit in 0.95 of
  // the visible height, else the preferred one; grown by 6 points above and below and
  // clipped to the host's bounds. None when there is nothing to show.
  static std::optional<PlaneRect> scrollTarget(const ShadeHost& host, bool preferTop, double visibleHeight);

 private:
  ShadeRangeController* controller() const { return controller_ ? controller_() : nullptr; }

  std::function<ShadeRangeController*()> controller_;
  Scrolling scrolling_;
};

}  // namespace kavrell
