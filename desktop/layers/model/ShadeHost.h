// ShadeHost: the top and the bottom shade over one delegate view, and their placement.
// The host's bounds are the delegate's; views smaller than 10 x 30 points show no
// shades. Every placement is reported through `onShadeMoved`, with whether the view
// should animate the move.
#pragma once

#include <functional>

#include "desktop/layers/model/LayerShade.h"
#include "desktop/layers/model/ShadeLayerDelegate.h"

namespace kavrell {

class ShadeHost {
 public:
  static constexpr double kMinimumHeight = 10;
  static constexpr double kMinimumWidth = 30;

  explicit ShadeHost(ShadeLayerDelegate& delegate) : delegate_(delegate) {}

  ShadeLayerDelegate& delegate() { return delegate_; }
  const PlaneRect& bounds() const { return bounds_; }
  void setBounds(const PlaneRect& bounds) { bounds_ = bounds; }
  LayerShade& topShade() { return top_; }
  LayerShade& bottomShade() { return bottom_; }
  const LayerShade& topShade() const { return top_; }
  const LayerShade& bottomShade() const { return bottom_; }
  LayerShade& other(const LayerShade& shade) { return &shade == &top_ ? bottom_ : top_; }

  void positionShade(LayerShade& shade, PlanePoint point, const ShadeDate& date, bool dragging, bool animated);
  void positionShadeAtDate(LayerShade& shade, const ShadeDate& date, bool animated);
  // The shade an enabled shade's region holds at the point, the top shade first.
  LayerShade* shadeAt(PlanePoint point);

  std::function<void(const LayerShade& shade, bool animated)> onShadeMoved;

 private:
  ShadeLayerDelegate& delegate_;
  PlaneRect bounds_;
  LayerShade top_{true};
  LayerShade bottom_{false};
};

}  // namespace kavrell
